/*
 * Checks the header helpers: name canonicalization in its copying and in-place forms, token search
 * in comma lists, HeaderMap, and parseContentLength. The HeaderMap tests cover the order kept
 * across add, set, remove and clear, and canonical names. They also cover values of several
 * lengths, including values copied from the map itself, and the memory a flood of empty fields
 * costs. lines() renders a map in field order as "Name: value" strings, so one vector comparison
 * checks both order and content.
 */
#include "http/headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace http {
namespace {

// Each letter that begins the name or follows '-' becomes upper case and every other letter lower
// case; '_' does not start a new word. Both forms must give the same result.
TEST(CanonicalHeaderKey, Table) {
    struct Row {
        std::string_view in, out;
    } rows[] = {
        {"content-length", "Content-Length"},
        {"CONTENT-TYPE", "Content-Type"},
        {"x-Y-z", "X-Y-Z"},
        {"www-authenticate", "Www-Authenticate"},
        {"-a--b-", "-A--B-"},
        {"x_y", "X_y"},
        // A name that is not a token stays as it came.
        {"foo bar", "foo bar"},
        {"foo:bar", "foo:bar"},
        {"caf\xC3\xA9-x", "caf\xC3\xA9-x"},
        {"", ""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(canonicalHeaderKey(row.in), row.out) << row.in;
        std::string inPlace(row.in);
        canonicalizeHeaderKey(inPlace);
        EXPECT_EQ(inPlace, row.out) << row.in;
    }
}

// Matching ignores case and the blanks around each comma-separated element and needs the whole
// element: "keep-alive" holds neither "keep" nor "alive".
TEST(HasToken, Table) {
    struct Row {
        std::string_view value, token;
        bool found;
    } rows[] = {
        {"keep-alive, Upgrade", "upgrade", true},
        {"close", "Close", true},
        {"a,\tclose ,b", "close", true},
        {"close,", "close", true},
        {"keep-alive", "alive", false},
        {"keep-alive", "keep", false},
        {"closed", "close", false},
        {"xclose", "close", false},
        {"", "close", false},
        {"clos", "close", false},
    };
    for (const Row& row : rows) EXPECT_EQ(hasToken(row.value, row.token), row.found) << row.value << " / " << row.token;
}

std::vector<std::string> lines(const HeaderMap& h) {
    std::vector<std::string> out;
    for (const HeaderMap::Field& f : h.fields()) out.push_back(std::string(f.name) + ": " + std::string(f.value));
    return out;
}

using Lines = std::vector<std::string>;

TEST(HeaderMap, SetAndRemoveKeepOrder) {
    HeaderMap h;
    h.add("A", "1");
    h.add("B", "2");
    h.add("A", "3");
    h.add("C", "4");
    h.add("A", "5");

    h.set("A", "x");  // the first keeps its place, the later ones go
    EXPECT_EQ(lines(h), (Lines{"A: x", "B: 2", "C: 4"}));
    EXPECT_EQ(h.count("A"), 1u);

    // set on a name not present appends it at the end.
    h.set("D", "new");
    h.remove("B");
    EXPECT_EQ(lines(h), (Lines{"A: x", "C: 4", "D: new"}));

    // Storage left behind by set and remove is reused, not seen.
    h.add("B", "again");
    EXPECT_EQ(lines(h), (Lines{"A: x", "C: 4", "D: new", "B: again"}));
    EXPECT_EQ(h.get("B"), "again");
    // A missing name reads as "", the same as an empty value, so has() is what tells the two
    // apart.
    EXPECT_EQ(h.get("Missing"), "");
    EXPECT_FALSE(h.has("Missing"));

    h.clear();
    EXPECT_TRUE(h.empty());
    h.add("E", "1");
    EXPECT_EQ(lines(h), (Lines{"E: 1"}));
}

// set finds "x-foo" under its canonical name, so it replaces X-Foo in place. A name that is not a
// token keeps its blank.
TEST(HeaderMap, AddMakesNamesCanonical) {
    HeaderMap h;
    h.add("content-type", "a");
    h.add("X-FOO", "b");
    h.add("bad name", "c");
    EXPECT_EQ(lines(h), (Lines{"Content-Type: a", "X-Foo: b", "bad name: c"}));
    h.set("x-foo", "d");
    EXPECT_EQ(lines(h), (Lines{"Content-Type: a", "X-Foo: d", "bad name: c"}));
}

TEST(HeaderMap, ValuesOfEveryLengthAndFromItself) {
    HeaderMap h;
    const std::string sizes[] = {std::string(127, 'a'), std::string(128, 'b'), std::string(16384, 'c'), ""};
    for (const std::string& v : sizes) h.add("V", v);
    size_t i = 0;
    for (const HeaderMap::Field f : h.fields()) EXPECT_EQ(f.value, sizes[i++]);
    // A value taken from the map itself survives the map growing under it.
    for (int n = 0; n < 20; ++n) h.add("Copy", h.get("V"));
    EXPECT_EQ(h.count("Copy"), 20u);
    // get returns the first V field, so every copy must hold the 127-byte value.
    for (const HeaderMap::Field f : h.fields()) {
        if (f.name == "Copy") {
            EXPECT_EQ(f.value, sizes[0]);
        }
    }
}

TEST(HeaderMap, ManyEmptyFieldsCostLittleMoreThanTheirBytes) {
    // About 1 MiB of "a:" lines, as a hostile head may send them.
    constexpr size_t fields = 346000;
    // Each "a:" line with its CRLF is 4 bytes: 346000 × 4 = 1,384,000 bytes, and the map may take
    // at most four times that.
    constexpr size_t headBytes = fields * 4;
    HeaderMap h;
    for (size_t i = 0; i < fields; ++i) h.add("a", "");
    EXPECT_EQ(h.size(), fields);
    EXPECT_LE(h.footprint(), 4 * headBytes);
    // After release the map keeps almost no storage.
    h.release();
    EXPECT_LT(h.footprint(), 64u);
}

}  // namespace
}  // namespace http

// A leading '+' and "-0" are accepted. Refused are a negative nonzero value, empty text, a lone
// sign, an inner blank, hex, and one past INT64_MAX.
TEST(ParseContentLength, Table) {
    // clang-format off
    const struct {
        const char* in;
        bool ok;
        int64_t value;
    } cases[] = {
        {"0", true, 0},          {"5", true, 5},          {"+5", true, 5},
        {"-0", true, 0},         {"-1", false, 0},        {"", false, 0},
        {"+", false, 0},         {"1 2", false, 0},       {"0x10", false, 0},
        {"9223372036854775807", true, INT64_MAX},         {"9223372036854775808", false, 0},
    };
    // clang-format on
    for (const auto& c : cases) {
        // n starts at -7 and is checked only on success, so these rows say nothing about n after a
        // failure.
        int64_t n = -7;
        EXPECT_EQ(http::parseContentLength(c.in, n), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(n, c.value) << c.in;
        }
    }
}
