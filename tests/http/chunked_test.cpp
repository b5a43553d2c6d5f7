/*
 * Checks ChunkedDecoder on its own; its feed takes no end-of-input flag. decode therefore runs
 * decodeBody with ends=false and a wrapper that drops the atEnd argument. The rows cover hex
 * sizes, extensions, trailers, bare-LF line ends, the line-length limit and broken framing, and
 * each is fed every way by expectEveryWay. Inputs that stop early end in needMore. The same cuts,
 * given to BodyDecoder with an end, fail with "unexpected EOF".
 */
#include "http/chunked.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "feed_ways.h"
#include "http/body.h"

namespace http {
namespace {

// The decoder has no end of input of its own: a body cut short is one
// that still needs more. After a failure comes ": " and its text.
std::string decode(std::string_view input, const std::vector<size_t>& arrivals) {
    // A new decoder for each feeding way, since its state carries across feeds.
    ChunkedDecoder decoder;
    std::string out = testing_feed::decodeBody<ChunkedDecoder::Status>(
        input, arrivals, false, [&](std::string_view in, bool, size_t& used, std::string_view& piece) {
            // The end-of-input flag from decodeBody is ignored.
            return decoder.feed(in, used, piece);
        });
    if (out.starts_with("failed")) out += ": " + std::string(bodyFailureText(decoder.failure()));
    return out;
}

struct Row {
    const char* name;
    std::string input;
    std::string outcome;
};

// Mixed-case hex: 0x1ab is 427 bytes, so 5 + 427 + 2 + 3 + 2 = 439. A bare LF ends size and
// trailer lines, but after data only CRLF is taken. "cut in the size line" uses 0 bytes, so a size
// line is taken only once it ends. Blanks may follow the size but not come before it.
TEST(ChunkedDecoder, Table) {
    // "5;" plus 4093 bytes is 4095 bytes before the line end; the passing row uses 4097 + 7 + 3 +
    // 2 = 4109 bytes.
    const std::string x4093(4093, 'x');
    const Row rows[] = {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "done used=15 body=hello"},
        {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "done used=26 body=hello world"},
        {"empty body", "0\r\n\r\n", "done used=5 body="},
        {"upper-case hex", "A\r\n0123456789\r\n0\r\n\r\n", "done used=20 body=0123456789"},
        {"mixed-case hex", "1aB\r\n" + std::string(0x1ab, 'z') + "\r\n0\r\n\r\n",
         "done used=439 body=" + std::string(0x1ab, 'z')},
        {"leading zeros", "0005\r\nhello\r\n0\r\n\r\n", "done used=18 body=hello"},
        {"sixteen hex digits", "0000000000000005\r\nhello\r\n0\r\n\r\n", "done used=30 body=hello"},
        {"seventeen hex digits", "00000000000000005\r\nhello\r\n0\r\n\r\n",
         "failed used=19 body=: http chunk length too large"},
        {"extensions skipped", "5;name=value;x\r\nhello\r\n0;last\r\n\r\n", "done used=33 body=hello"},
        {"blanks before an extension", "5 \t;a\r\nhello\r\n0\r\n\r\n", "done used=19 body=hello"},
        {"trailers read and dropped", "5\r\nhello\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\n", "done used=31 body=hello"},
        {"bare LF line ends", "5\nhello\r\n0\nX: 1\n\n", "done used=17 body=hello"},
        {"bytes after the body left", "2\r\nhi\r\n0\r\n\r\nGET / HTTP/1.1\r\n", "done used=12 body=hi"},
        {"size line of 4096 bytes", "5;" + x4093 + "\r\nhello\r\n0\r\n\r\n", "done used=4109 body=hello"},
        {"size line of 4097 bytes", "5;" + x4093 + "x\r\nhello\r\n0\r\n\r\n",
         "failed used=0 body=: header line too long"},
        {"size line past 4096 bytes without end", "5;" + x4093 + "xx", "failed used=0 body=: header line too long"},
        {"trailer line past 4096 bytes", "0\r\nX: " + x4093 + "x\r\n\r\n", "failed used=3 body=: header line too long"},
        {"bad CRLF after data", "5\r\nhelloX\r\n0\r\n\r\n", "failed used=8 body=hello: malformed chunked encoding"},
        {"LF alone after data", "5\r\nhello\n0\r\n\r\n", "failed used=8 body=hello: malformed chunked encoding"},
        {"size not hex", "g\r\n", "failed used=3 body=: invalid byte in chunk length"},
        {"empty size line", "\r\nhello\r\n", "failed used=2 body=: malformed chunked encoding"},
        {"extension without size", ";x\r\n", "failed used=4 body=: malformed chunked encoding"},
        {"blank before the size", " 5\r\nhello\r\n0\r\n\r\n", "failed used=4 body=: invalid byte in chunk length"},
        {"signed size", "+5\r\nhello\r\n0\r\n\r\n", "failed used=4 body=: invalid byte in chunk length"},
        {"cut in the size line", "5", "needMore used=0 body="},
        {"cut in the data", "5\r\nhel", "needMore used=6 body=hel"},
        {"cut before the data's CRLF", "5\r\nhello\r", "needMore used=8 body=hello"},
        {"cut before the last empty line", "5\r\nhello\r\n0\r\nX: 1\r\n", "needMore used=19 body=hello"},
    };
    // decode already has the runner's signature, so it is passed as it is.
    for (const Row& row : rows) testing_feed::expectEveryWay(row.name, row.input, row.outcome, decode);
}

}  // namespace
}  // namespace http
