#include "client/response_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../http/feed_ways.h"

namespace client {
namespace {

struct Row {
    const char* name;
    http::BodyKind kind;
    int64_t length;
    std::string input;
    std::string outcome;  // a row that ends in needMore is fed without an end
};

// The decoder's outcome, and after a failure ": " and its text.
std::string decode(const Row& row, std::string_view input, const std::vector<size_t>& arrivals) {
    ResponseBody body(row.kind, row.length);
    std::string out = testing_feed::decodeBody<ResponseBody::Status>(
        input, arrivals, !row.outcome.starts_with("needMore"),
        [&](std::string_view in, bool atEnd, size_t& used, std::string_view& piece) {
            return body.feed(in, atEnd, used, piece);
        });
    if (out.starts_with("failed")) out += ": " + body.error().text;
    return out;
}

void expectRows(const std::vector<Row>& rows) {
    for (const Row& row : rows)
        testing_feed::expectEveryWay(row.name, row.input, row.outcome,
                                     [&](std::string_view in, const std::vector<size_t>& arrivals) {
                                         return decode(row, in, arrivals);
                                     });
}

using http::BodyKind;

TEST(ResponseBody, LengthAndUntilClose) {
    expectRows({
        {"length", BodyKind::length, 3, "abc", "done used=3 body=abc"},
        {"bytes after the length left", BodyKind::length, 3, "abcdef", "done used=3 body=abc"},
        {"ends before its length", BodyKind::length, 3, "ab", "failed used=2 body=ab: unexpected EOF"},
        {"more to come", BodyKind::length, 3, "ab", "needMore used=2 body=ab"},
        {"until the end", BodyKind::untilClose, -1, "abc", "done used=3 body=abc"},
        {"empty until the end", BodyKind::untilClose, -1, "", "done used=0 body="},
        {"no body", BodyKind::none, 0, "abc", "done used=0 body="},
    });
}

TEST(ResponseBody, Chunked) {
    const std::string x4093(4093, 'x');
    expectRows({
        {"chunks and trailer", BodyKind::chunked, -1, "5\r\nhello\r\n1;x\r\n!\r\n0\r\nX: 1\r\n\r\nnext",
         "done used=29 body=hello!"},
        {"ends inside a chunk", BodyKind::chunked, -1, "5\r\nhel", "failed used=6 body=hel: unexpected EOF"},
        {"ends inside a size line", BodyKind::chunked, -1, "5\r\nhello\r\n0", "failed used=10 body=hello: unexpected EOF"},
        {"ends before the last empty line", BodyKind::chunked, -1, "0\r\nX: 1\r\n",
         "failed used=9 body=: unexpected EOF"},
        {"ends before the first byte", BodyKind::chunked, -1, "", "failed used=0 body=: unexpected EOF"},
        {"more to come", BodyKind::chunked, -1, "5\r\nhel", "needMore used=6 body=hel"},
        {"data not followed by CRLF", BodyKind::chunked, -1, "5\r\nhelloX\r\n",
         "failed used=8 body=hello: malformed chunked encoding"},
        {"empty size", BodyKind::chunked, -1, ";x\r\n", "failed used=4 body=: malformed chunked encoding"},
        {"size not hex", BodyKind::chunked, -1, "1g\r\n", "failed used=4 body=: invalid byte in chunk length"},
        {"blank before the size", BodyKind::chunked, -1, " 5\r\n", "failed used=4 body=: invalid byte in chunk length"},
        {"signed size", BodyKind::chunked, -1, "+5\r\n", "failed used=4 body=: invalid byte in chunk length"},
        {"sixteen hex digits", BodyKind::chunked, -1, "000000000000000A\r\n0123456789\r\n0\r\n\r\n",
         "done used=35 body=0123456789"},
        {"seventeen hex digits", BodyKind::chunked, -1, "00000000000000005\r\n",
         "failed used=19 body=: http chunk length too large"},
        {"a bad seventeenth byte", BodyKind::chunked, -1, "0000000000000000g\r\n",
         "failed used=19 body=: invalid byte in chunk length"},
        {"size line of 4096 bytes", BodyKind::chunked, -1, "1;" + x4093 + "\r\n!\r\n0\r\n\r\n", "done used=4105 body=!"},
        {"size line of 4097 bytes", BodyKind::chunked, -1, "1;" + x4093 + "x\r\n", "failed used=0 body=: header line too long"},
        {"size line past 4096 bytes without its end", BodyKind::chunked, -1, "1;" + x4093 + "xx",
         "failed used=0 body=: header line too long"},
        {"trailer line past 4096 bytes", BodyKind::chunked, -1, "0\r\nX: " + x4093 + "x\r\n",
         "failed used=3 body=: header line too long"},
    });
}

}  // namespace
}  // namespace client
