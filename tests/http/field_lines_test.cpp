#include "http/field_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "feed_ways.h"

namespace http {
namespace {

// Reads field lines up to the empty line, keeping the bytes of an unended
// line for the next feed. The outcome lists the fields as "Name: value"
// lines and the bytes used, or names the line that is not a field.
std::string readFields(std::string_view input, const std::vector<size_t>& arrivals) {
    LineFinder lines;
    FieldReader reader;
    HeaderMap map;
    reader.start();
    size_t pos = 0;
    for (const size_t arrived : arrivals) {
        size_t used = 0;
        while (const auto line = lines.next(input.substr(pos, arrived - pos), used)) {
            pos += used;
            if (line->empty()) {
                reader.finish(map);
                std::string out;
                for (const HeaderMap::Field f : map.fields()) out.append(f.name).append(": ").append(f.value) += '\n';
                return out + "used=" + std::to_string(pos);
            }
            if (!reader.add(*line, map)) return "not a field: " + std::string(*line);
        }
    }
    return "needMore";
}

TEST(FieldReader, Table) {
    const struct {
        const char* name;
        std::string_view input;
        std::string outcome;
    } rows[] = {
        {"one field", "A: 1\r\n\r\n", "A: 1\nused=8"},
        {"order and repeats kept", "B: 1\r\nA: 2\r\nB: 3\r\n\r\n", "B: 1\nA: 2\nB: 3\nused=20"},
        {"CR-less line ends", "A: 1\nB: 2\r\n\n", "A: 1\nB: 2\nused=12"},
        {"obs-fold joined with one blank", "A: 1\r\n  2\r\n\t3 \r\nB: x\r\n\r\n", "A: 1 2 3\nB: x\nused=24"},
        {"names made canonical", "content-LENGTH: 5\r\n\r\n", "Content-Length: 5\nused=21"},
        {"blanks around the value dropped", "A: \t 1 \t\r\n\r\n", "A: 1\nused=12"},
        {"empty value", "A:\r\n\r\n", "A: \nused=6"},
        {"colon inside the value", "A: b:c\r\n\r\n", "A: b:c\nused=10"},
        {"blanks before the colon dropped", "A  : 1\r\n\r\n", "A: 1\nused=10"},
        {"a tab before the colon stays in the name", "A\t: 1\r\n\r\n", "A\t: 1\nused=9"},
        {"empty name skipped", ": 1\r\nB: 2\r\n\r\n", "B: 2\nused=13"},
        {"a lone CR is no line end", "A: 1\rB: 2\r\n\r\n", "A: 1\rB: 2\nused=13"},
        {"no colon", "A: 1\r\nB\r\n\r\n", "not a field: B"},
        {"not yet ended", "A: 1\r\n", "needMore"},
    };
    for (const auto& row : rows) testing_feed::expectEveryWay(row.name, row.input, row.outcome, readFields);
}

TEST(LineFinder, SearchesEachByteOnce) {
    const std::string_view input = "GET / HTTP/1.1\r\nHost";
    LineFinder finder;
    size_t used = 0;
    for (size_t n = 0; n < 16; ++n) {
        EXPECT_FALSE(finder.next(input.substr(0, n), used));
        EXPECT_EQ(finder.pending(), n);
    }
    const auto line = finder.next(input, used);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "GET / HTTP/1.1");
    EXPECT_EQ(used, 16u);
    EXPECT_EQ(finder.pending(), 0u);
    // Bytes already searched are not looked at again: an LF put there now
    // goes unseen, and the line runs to the first LF after them.
    EXPECT_FALSE(finder.next("abc", used));
    EXPECT_EQ(finder.next("a\nc\nd", used), "a\nc");
    EXPECT_EQ(used, 4u);
}

TEST(CheckFields, Table) {
    // clang-format off
    const struct {
        std::string_view name, value;
        FieldFault fault;
    } rows[] = {
        {"X-A", "a\tb \x80\xff", FieldFault::none},
        {"A B", "v", FieldFault::badName},
        {"A:", "v", FieldFault::badName},
        {"", "v", FieldFault::badName},
        {"X", "a\x01", FieldFault::badValue},
        {"X", "a\rb", FieldFault::badValue},
        {"X", "a\x7f", FieldFault::badValue},
    };
    // clang-format on
    for (const auto& row : rows) {
        HeaderMap map;
        map.add("Ok", "fine");
        map.add(row.name, row.value);
        EXPECT_EQ(checkFields(map), row.fault) << row.name << ": " << row.value;
    }
    // The first fault found is the one reported.
    HeaderMap map;
    map.add("X", "\x01");
    map.add("A B", "v");
    EXPECT_EQ(checkFields(map), FieldFault::badValue);
}

}  // namespace
}  // namespace http
