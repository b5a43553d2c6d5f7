#include "http/body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "feed_ways.h"

namespace http {
namespace {

TEST(ReadTransferEncoding, Table) {
    const struct {
        std::string_view value;
        TransferCoding coding;
    } rows[] = {
        {"", TransferCoding::none},
        {"chunked", TransferCoding::chunked},
        {" Chunked ", TransferCoding::chunked},
        {"CHUNKED,", TransferCoding::chunked},
        {"identity", TransferCoding::none},
        {"identity, gzip", TransferCoding::none},
        {"chunked, identity, gzip", TransferCoding::chunked},
        {"gzip", TransferCoding::refused},
        {"gzip, chunked", TransferCoding::refused},
        {"chunked, chunked", TransferCoding::refused},
        {", chunked", TransferCoding::refused},
    };
    for (const auto& row : rows) EXPECT_EQ(readTransferEncoding(row.value), row.coding) << row.value;
}

TEST(MergeContentLength, Table) {
    using Fields = std::vector<std::pair<std::string_view, std::string_view>>;
    const struct {
        Fields in;
        LengthField field;
        std::string_view value;
        Fields out;
    } rows[] = {
        {{}, LengthField::absent, "", {}},
        {{{"Content-Length", " 5 "}}, LengthField::present, "5", {{"Content-Length", " 5 "}}},
        {{{"Content-Length", ""}}, LengthField::present, "", {{"Content-Length", ""}}},
        {{{"Content-Length", "5"}, {"X", "1"}, {"Content-Length", " 5"}}, LengthField::present, "5",
         {{"Content-Length", "5"}, {"X", "1"}}},
        {{{"Content-Length", "5"}, {"Content-Length", "6"}}, LengthField::conflicting, "5",
         {{"Content-Length", "5"}, {"Content-Length", "6"}}},
        {{{"Content-Length", "5"}, {"Content-Length", ""}}, LengthField::conflicting, "5",
         {{"Content-Length", "5"}, {"Content-Length", ""}}},
    };
    for (const auto& row : rows) {
        HeaderMap map;
        for (const auto& [name, value] : row.in) map.add(name, value);
        std::string value;
        EXPECT_EQ(mergeContentLength(map, value), row.field);
        EXPECT_EQ(value, row.value);
        Fields out;
        for (const HeaderMap::Field f : map.fields()) out.emplace_back(f.name, f.value);
        EXPECT_EQ(out, row.out);
    }
}

struct Row {
    const char* name;
    BodyKind kind;
    int64_t length;
    std::string input;
    std::string outcome;  // a row that ends in needMore is fed without an end
};

TEST(BodyDecoder, Table) {
    const Row rows[] = {
        {"no body", BodyKind::none, 0, "GET", "done used=0 body="},
        {"length", BodyKind::length, 3, "abc", "done used=3 body=abc"},
        {"length then pipelined bytes", BodyKind::length, 3, "abcGET / HTTP/1.1\r\n", "done used=3 body=abc"},
        {"length cut short at end", BodyKind::length, 3, "ab", "failed used=2 body=ab"},
        {"length not yet complete", BodyKind::length, 3, "ab", "needMore used=2 body=ab"},
        {"chunked then pipelined bytes", BodyKind::chunked, -1, "5\r\nhello\r\n0\r\n\r\nGET",
         "done used=15 body=hello"},
        {"chunked cut short at end", BodyKind::chunked, -1, "5\r\nhel", "failed used=6 body=hel"},
        {"chunked cut before the last line at end", BodyKind::chunked, -1, "1\r\na\r\n0\r\n",
         "failed used=9 body=a"},
        {"chunked not yet complete", BodyKind::chunked, -1, "5\r\nhel", "needMore used=6 body=hel"},
        {"chunked framing broken", BodyKind::chunked, -1, "1\r\nab\r\n", "failed used=4 body=a"},
        {"until close", BodyKind::untilClose, -1, "SM\r\n\r\nframes", "done used=12 body=SM\r\n\r\nframes"},
        {"until close, empty", BodyKind::untilClose, -1, "", "done used=0 body="},
        {"until close, still open", BodyKind::untilClose, -1, "abc", "needMore used=3 body=abc"},
    };
    for (const Row& row : rows) {
        const bool ends = !row.outcome.starts_with("needMore");
        testing_feed::expectEveryWay(row.name, row.input, row.outcome,
                                     [&](std::string_view in, const std::vector<size_t>& arrivals) {
                                         BodyDecoder decoder(row.kind, row.length);
                                         return testing_feed::decodeBody<BodyDecoder::Status>(
                                             in, arrivals, ends, [&](auto&&... args) { return decoder.feed(args...); });
                                     });
    }
}

}  // namespace
}  // namespace http
