/*
 * Checks the body-framing helpers: how a Transfer-Encoding value maps to a coding, how repeated
 * Content-Length fields merge, and what BodyDecoder does for each body kind. The BodyDecoder rows
 * go through testing_feed::expectEveryWay, so each input is fed whole, split at every offset and
 * byte by byte. decode() turns each run into "status used=N body=..." and adds the failure text
 * after a failure. A row expected to end in needMore is fed without an end of input, so one input
 * can test both a body cut short and a body still arriving.
 */
#include "http/body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "feed_ways.h"

namespace http {
namespace {

// The rows fix case and blank folding and accept a trailing comma but refuse a leading one. They
// also refuse gzip before chunked and a repeated chunked, while chunked followed by identity and
// gzip still reads as chunked.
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
    // The value is streamed so that a failing row names itself.
    for (const auto& row : rows) EXPECT_EQ(readTransferEncoding(row.value), row.coding) << row.value;
}

// Equal values, compared after trimming (such as "5" and " 5"), collapse into the first field,
// which keeps its raw " 5 " while the returned value is trimmed. A conflict leaves the map as it
// was, and the value still comes from the first field.
TEST(MergeContentLength, Table) {
    using Fields = std::vector<std::pair<std::string_view, std::string_view>>;
    // clang-format off
    const struct {
        // in is added to the map in order; out is what the map holds after the merge.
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
    // clang-format on
    for (const auto& row : rows) {
        // A fresh map for each row, so that one row's fields never reach the next.
        HeaderMap map;
        for (const auto& [name, value] : row.in) map.add(name, value);
        std::string value;
        EXPECT_EQ(mergeContentLength(map, value), row.field);
        EXPECT_EQ(value, row.value);
        Fields out;
        // Reading the fields back shows which duplicates the merge removed.
        for (const HeaderMap::Field f : map.fields()) out.emplace_back(f.name, f.value);
        EXPECT_EQ(out, row.out);
    }
}

// length is the Content-Length for BodyKind::length rows; the other rows pass 0 or -1.
struct Row {
    const char* name;
    BodyKind kind;
    int64_t length;
    std::string input;
    std::string outcome;  // a row that ends in needMore is fed without an end
};

// The decoder's outcome, and after a failure ": " and its text.
std::string decode(const Row& row, std::string_view input, const std::vector<size_t>& arrivals) {
    // A new decoder for each feeding way, because it keeps state between feeds, a failure
    // included.
    BodyDecoder decoder(row.kind, row.length);
    // The end of input is signalled only when the expected outcome is not needMore.
    std::string out = testing_feed::decodeBody<BodyDecoder::Status>(
        input, arrivals, !row.outcome.starts_with("needMore"), [&](auto&&... args) { return decoder.feed(args...); });
    if (out.starts_with("failed")) out += ": " + std::string(bodyFailureText(decoder.failure()));
    return out;
}

void expectRows(const std::vector<Row>& rows) {
    for (const Row& row : rows)
        testing_feed::expectEveryWay(
            row.name, row.input, row.outcome,
            [&](std::string_view in, const std::vector<size_t>& arrivals) { return decode(row, in, arrivals); });
}

// Bytes after a length body or a none body are never used; they belong to whatever comes next.
// "length cut short at end" and "length not yet complete" differ only in whether the end is
// signalled. An untilClose body is done only at the end and otherwise takes every byte and asks
// for more.
TEST(BodyDecoder, LengthUntilCloseAndNone) {
    expectRows({
        {"no body", BodyKind::none, 0, "GET", "done used=0 body="},
        {"no body, bytes left", BodyKind::none, 0, "abc", "done used=0 body="},
        {"length", BodyKind::length, 3, "abc", "done used=3 body=abc"},
        {"length then pipelined bytes", BodyKind::length, 3, "abcGET / HTTP/1.1\r\n", "done used=3 body=abc"},
        {"bytes after the length left", BodyKind::length, 3, "abcdef", "done used=3 body=abc"},
        {"length cut short at end", BodyKind::length, 3, "ab", "failed used=2 body=ab: unexpected EOF"},
        {"length not yet complete", BodyKind::length, 3, "ab", "needMore used=2 body=ab"},
        {"until close", BodyKind::untilClose, -1, "SM\r\n\r\nframes", "done used=12 body=SM\r\n\r\nframes"},
        {"until the end", BodyKind::untilClose, -1, "abc", "done used=3 body=abc"},
        {"until close, empty", BodyKind::untilClose, -1, "", "done used=0 body="},
        {"until close, still open", BodyKind::untilClose, -1, "abc", "needMore used=3 body=abc"},
    });
}

// With an end signalled, a cut-short chunked body fails with "unexpected EOF" and keeps the bytes
// already used. A seventeenth hex digit is refused as too large even when the value is 5. Only a
// bad byte in that place reports an invalid byte.
TEST(BodyDecoder, Chunked) {
    // "1;" plus 4093 bytes gives 4095 bytes before the CRLF, and the passing row uses 4097 + 3 + 3
    // + 2 = 4105 bytes. One more x is refused with used=0, so no part of the long line is taken.
    const std::string x4093(4093, 'x');
    // clang-format off
    expectRows({
        {"chunked then pipelined bytes", BodyKind::chunked, -1, "5\r\nhello\r\n0\r\n\r\nGET",
         "done used=15 body=hello"},
        {"chunks and trailer", BodyKind::chunked, -1, "5\r\nhello\r\n1;x\r\n!\r\n0\r\nX: 1\r\n\r\nnext",
         "done used=29 body=hello!"},
        {"chunked cut short at end", BodyKind::chunked, -1, "5\r\nhel", "failed used=6 body=hel: unexpected EOF"},
        {"ends inside a size line", BodyKind::chunked, -1, "5\r\nhello\r\n0", "failed used=10 body=hello: unexpected EOF"},
        {"chunked cut before the last line at end", BodyKind::chunked, -1, "1\r\na\r\n0\r\n",
         "failed used=9 body=a: unexpected EOF"},
        {"ends before the last empty line", BodyKind::chunked, -1, "0\r\nX: 1\r\n",
         "failed used=9 body=: unexpected EOF"},
        {"ends before the first byte", BodyKind::chunked, -1, "", "failed used=0 body=: unexpected EOF"},
        {"chunked not yet complete", BodyKind::chunked, -1, "5\r\nhel", "needMore used=6 body=hel"},
        {"chunked framing broken", BodyKind::chunked, -1, "1\r\nab\r\n",
         "failed used=4 body=a: malformed chunked encoding"},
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
        {"size line of 4097 bytes", BodyKind::chunked, -1, "1;" + x4093 + "x\r\n",
         "failed used=0 body=: header line too long"},
        {"size line past 4096 bytes without its end", BodyKind::chunked, -1, "1;" + x4093 + "xx",
         "failed used=0 body=: header line too long"},
        {"trailer line past 4096 bytes", BodyKind::chunked, -1, "0\r\nX: " + x4093 + "x\r\n",
         "failed used=3 body=: header line too long"},
    });
    // clang-format on
}

// A failure sticks: nothing more is taken, whatever follows.
TEST(BodyDecoder, FailureSticks) {
    BodyDecoder decoder(BodyKind::length, 3);
    size_t used = 0;
    std::string_view piece;
    // An empty final feed, before any of the 3 bytes, is a body cut short.
    EXPECT_EQ(decoder.feed("", true, used, piece), BodyDecoder::Status::failed);
    // Once failed, the decoder refuses later bytes and uses none of them.
    EXPECT_EQ(decoder.feed("abc", false, used, piece), BodyDecoder::Status::failed);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(decoder.failure(), BodyFailure::cutShort);
}

}  // namespace
}  // namespace http
