/*
 * Checks how RequestReader reads an HTTP/1.x request head from bytes that arrive in pieces. Each
 * table row goes through expectRows, which hands its input to testing_feed::expectEveryWay. That
 * helper calls read() once for each way of splitting the input. read() calls start, then feeds
 * from the first byte not yet used until the status is no longer needMore. describe() then folds
 * the status, the reader's failure, reason, body kind and preface flag, and the filled Request
 * into one string that is compared against the row.
 */
#include "server/request_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../http/feed_ways.h"

namespace server {
namespace {

using Status = RequestReader::Status;

// Spells each Failure as its enumerator so that outcome strings read as the rows do; "?" shows
// only for a value outside the switch.
const char* failureName(RequestReader::Failure f) {
    switch (f) {
    case RequestReader::Failure::none: return "none";
    case RequestReader::Failure::noRequest: return "noRequest";
    case RequestReader::Failure::syntax: return "syntax";
    case RequestReader::Failure::rejected: return "rejected";
    }
    return "?";
}

const char* bodyName(BodyKind k) {
    switch (k) {
    case BodyKind::none: return "none";
    case BodyKind::length: return "length";
    case BodyKind::chunked: return "chunked";
    case BodyKind::untilClose: return "untilClose";
    }
    return "?";
}

// "done METHOD TARGET VERSION host=... length=... body=... used=N", then
// the fields as "Name: value" lines; "failed KIND[: reason]"; "needMore".
std::string describe(Status status, const RequestReader& reader, const http::Request& req, size_t used) {
    // Nothing is described for needMore, so the rows that expect it carry no request details.
    if (status == Status::needMore) return "needMore";
    if (status == Status::failed) {
        // The kind always comes first and the reason follows only when the reader gave one, so a
        // row reads "failed syntax" or "failed rejected: too many Host headers".
        std::string out = std::string("failed ") + failureName(reader.failure());
        if (!reader.reason().empty()) out.append(": ").append(reader.reason());
        return out;
    }
    // Content length prints as a signed number: the chunked and untilClose rows expect -1, and
    // requests without a body expect 0.
    std::string out = "done " + req.method + " " + req.target + " " + std::to_string(req.major) + "." +
                      std::to_string(req.minor) + " host=" + req.host + " length=" + std::to_string(req.contentLength) +
                      " body=" + bodyName(reader.bodyKind()) + " used=" + std::to_string(used) +
                      (reader.isPreface() ? " preface" : "");
    // Fields follow the summary in the order the reader kept them; as the rows show, Host and
    // Transfer-Encoding are not among them, while Content-Length is.
    for (const http::HeaderMap::Field f : req.header.fields())
        out.append("\n").append(f.name).append(": ").append(f.value);
    return out;
}

// Feeds the bytes that have arrived, each feed starting at the first byte
// not yet used, as the connection does; the input ends with the last
// arrival when `ends`.
std::string read(std::string_view input, const std::vector<size_t>& arrivals, bool afterPost, bool ends) {
    RequestReader reader;
    http::Request req;
    // start comes before any feed; afterPost lets the reader pass over line ends left after a
    // previous request.
    reader.start(afterPost);
    size_t pos = 0;
    Status status = Status::needMore;
    for (const size_t arrived : arrivals) {
        size_t used = 0;
        // Arrivals are cumulative end offsets, so each feed sees the bytes from pos up to that
        // arrival, unused ones included. End of input is signalled only on the arrival that
        // reaches the last byte, and only when the row does not expect needMore.
        status = reader.feed(input.substr(pos, arrived - pos), ends && arrived == input.size(), req, used);
        // Only used bytes advance pos, so a partial line the reader did not take is offered again,
        // longer, with the next arrival.
        pos += used;
        // done and failed end the loop and leave later bytes unread; the pipelined row checks this
        // with used=27 of 54.
        if (status != Status::needMore) break;
    }
    // The reported used is the total consumed over all feeds, not the last feed's count.
    return describe(status, reader, req, pos);
}

// One table case: a name for failure messages, the exact bytes, and the expected describe()
// string.
struct Row {
    const char* name;
    std::string input;
    std::string outcome;  // a row that ends in needMore is fed without an end
};

void expectRows(const std::vector<Row>& rows, bool afterPost) {
    for (const Row& row : rows) {
        // The end flag comes from the expected outcome, so one input can appear twice: the head
        // without its empty line fails as syntax when the input ends, but is needMore when it may
        // still grow.
        const bool ends = row.outcome != "needMore";
        testing_feed::expectEveryWay(row.name, row.input, row.outcome,
                                     [&](std::string_view in, const std::vector<size_t>& arrivals) {
                                         return read(in, arrivals, afterPost, ends);
                                     });
    }
}

const std::string get = "GET / HTTP/1.1\r\n";  // 16 bytes
const std::string host = "Host: a\r\n";        // 9 bytes

// In a done line, used counts the request line, the fields and the empty line: for the origin
// form, 19 + 9 + 2 = 30. The minor version may reach a million but not one more, and leading zeros
// read as numbers. A major other than 1 is rejected, while the HTTP/2 preface is read as 18 bytes
// with its frames left for the caller.
TEST(RequestReader, RequestLine) {
    // clang-format off
    expectRows({
        {"origin form", "GET /a?b HTTP/1.1\r\n" + host + "\r\n", "done GET /a?b 1.1 host=a length=0 body=none used=30"},
        {"method case kept", "get / HTTP/1.1\r\n" + host + "\r\n", "done get / 1.1 host=a length=0 body=none used=27"},
        {"bare LF line ends", "GET / HTTP/1.1\nHost: a\n\n", "done GET / 1.1 host=a length=0 body=none used=24"},
        {"method not a token", "G(T / HTTP/1.1\r\n" + host + "\r\n", "failed syntax"},
        {"no version", "GET /\r\n" + host + "\r\n", "failed syntax"},
        {"blank inside the version", "GET / HTTP/1.1 x\r\n" + host + "\r\n", "failed syntax"},
        {"two blanks after the method", "GET  / HTTP/1.1\r\n" + host + "\r\n", "failed syntax"},
        {"empty request line", "\r\n" + get + host + "\r\n", "failed syntax"},
        {"target neither path nor URL", "GET x HTTP/1.1\r\n" + host + "\r\n", "failed syntax"},
        {"bad escape in the target", "GET /%zz HTTP/1.1\r\n" + host + "\r\n", "failed syntax"},
        {"control byte in the target", "GET /a\x7f HTTP/1.1\r\n" + host + "\r\n", "failed syntax"},
        {"absolute form names the host", "GET http://h:1/x HTTP/1.1\r\nHost: other\r\n\r\n",
         "done GET http://h:1/x 1.1 host=h:1 length=0 body=none used=42"},
        {"CONNECT needs no Host", "CONNECT h:443 HTTP/1.1\r\n\r\n",
         "done CONNECT h:443 1.1 host= length=0 body=none used=26"},
        {"asterisk", "OPTIONS * HTTP/1.1\r\n" + host + "\r\n", "done OPTIONS * 1.1 host=a length=0 body=none used=31"},
        {"minor of a million", "GET / HTTP/1.1000000\r\n" + host + "\r\n",
         "done GET / 1.1000000 host=a length=0 body=none used=33"},
        {"minor above a million", "GET / HTTP/1.1000001\r\n" + host + "\r\n", "failed syntax"},
        {"leading zeros", "GET / HTTP/01.01\r\n" + host + "\r\n", "done GET / 1.1 host=a length=0 body=none used=29"},
        {"version without a dot", "GET / HTTP/1\r\n" + host + "\r\n", "failed syntax"},
        {"negative minor", "GET / HTTP/1.-1\r\n" + host + "\r\n", "failed syntax"},
        {"lower-case protocol name", "GET / http/1.1\r\n" + host + "\r\n", "failed syntax"},
        {"1.0 needs no Host", "GET / HTTP/1.0\r\n\r\n", "done GET / 1.0 host= length=0 body=none used=18"},
        {"major 2", "GET / HTTP/2.0\r\n" + host + "\r\n", "failed rejected: unsupported protocol version"},
        {"major 0", "GET / HTTP/0.9\r\n\r\n", "failed rejected: unsupported protocol version"},
        {"HTTP/2 preface, its frames left unread", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
         "done PRI * 2.0 host= length=-1 body=untilClose used=18 preface"},
        {"PRI of another version", "PRI * HTTP/2.1\r\n\r\n", "failed rejected: unsupported protocol version"},
    }, false);
    // clang-format on
}

// Field names come out canonical and values are trimmed of surrounding blanks; in the first row,
// used=57 is 16 + 9 + 10 + 13 + 7 + 2. A bad name or value is a rejection, while a line with no
// colon at all is a syntax failure.
TEST(RequestReader, Fields) {
    // clang-format off
    expectRows({
        {"order kept, names canonical, values trimmed",
         get + "host: a\r\nx-b:  1 \r\nACCEPT: */*\r\nX-B:2\r\n\r\n",
         "done GET / 1.1 host=a length=0 body=none used=57\nX-B: 1\nAccept: */*\nX-B: 2"},
        {"obs-fold joined with one blank", get + host + "X: 1\r\n  2\r\n\t3\r\n\r\n",
         "done GET / 1.1 host=a length=0 body=none used=42\nX: 1 2 3"},
        {"blank before the colon", get + "Host : a\r\n\r\n", "done GET / 1.1 host=a length=0 body=none used=28"},
        {"empty name skipped", get + host + ": v\r\n\r\n", "done GET / 1.1 host=a length=0 body=none used=32"},
        {"line without a colon", get + host + "no colon\r\n\r\n", "failed syntax"},
        {"Pragma no-cache adds Cache-Control", get + host + "Pragma: no-cache\r\n\r\n",
         "done GET / 1.1 host=a length=0 body=none used=45\nPragma: no-cache\nCache-Control: no-cache"},
        {"Cache-Control beside Pragma kept", get + host + "Cache-Control: max-age=0\r\nPragma: no-cache\r\n\r\n",
         "done GET / 1.1 host=a length=0 body=none used=71\nCache-Control: max-age=0\nPragma: no-cache"},
        {"name not a token", get + host + "Bad Name: v\r\n\r\n", "failed rejected: invalid header name"},
        {"tab before the colon", get + host + "X\t: v\r\n\r\n", "failed rejected: invalid header name"},
        {"control byte in a value", get + host + "X: a\x01" "b\r\n\r\n", "failed rejected: invalid header value"},
        {"CR inside a line", get + host + "X: a\rb\r\n\r\n", "failed rejected: invalid header value"},
        {"DEL in a value", get + host + "X: a\x7f\r\n\r\n", "failed rejected: invalid header value"},
        {"tab in a value", get + host + "X: a\tb\r\n\r\n", "done GET / 1.1 host=a length=0 body=none used=35\nX: a\tb"},
        {"missing Host", get + "\r\n", "failed rejected: missing required Host header"},
        {"two Host fields", get + host + "Host: b\r\n\r\n", "failed rejected: too many Host headers"},
        {"malformed Host", get + "Host: a b\r\n\r\n", "failed rejected: malformed Host header"},
        {"IPv6 Host", get + "Host: [::1]:80\r\n\r\n", "done GET / 1.1 host=[::1]:80 length=0 body=none used=34"},
        {"empty Host", get + "Host:\r\n\r\n", "done GET / 1.1 host= length=0 body=none used=25"},
    }, false);
    // clang-format on
}

// Every POST row starts with these 26 bytes, so "Content-Length: 3" gives 26 + 19 + 2 = 47 used,
// with "abc" left to the body reader. Chunked framing reports length -1 and takes Content-Length
// out of the fields, and HEAD ends with no body whenever it succeeds.
TEST(RequestReader, BodyFraming) {
    const std::string post = "POST / HTTP/1.1\r\n" + host;  // 26 bytes
    // clang-format off
    expectRows({
        {"length, body left unread", post + "Content-Length: 3\r\n\r\nabc",
         "done POST / 1.1 host=a length=3 body=length used=47\nContent-Length: 3"},
        {"length 0", post + "Content-Length: 0\r\n\r\n",
         "done POST / 1.1 host=a length=0 body=none used=47\nContent-Length: 0"},
        {"length with a plus sign", post + "Content-Length: +5\r\n\r\n",
         "done POST / 1.1 host=a length=5 body=length used=48\nContent-Length: +5"},
        {"negative length", post + "Content-Length: -1\r\n\r\n", "failed syntax"},
        {"length not a number", post + "Content-Length: 5a\r\n\r\n", "failed syntax"},
        {"empty length", post + "Content-Length:\r\n\r\n", "failed syntax"},
        {"equal lengths merged", post + "Content-Length: 2\r\nX: 1\r\nContent-Length: 2\r\n\r\nhi",
         "done POST / 1.1 host=a length=2 body=length used=72\nContent-Length: 2\nX: 1"},
        {"lengths differ", post + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n", "failed syntax"},
        {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "done POST / 1.1 host=a length=-1 body=chunked used=56"},
        {"chunked drops the length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
         "done POST / 1.1 host=a length=-1 body=chunked used=75"},
        {"coding names ignore case", post + "Transfer-Encoding: Chunked\r\n\r\n",
         "done POST / 1.1 host=a length=-1 body=chunked used=56"},
        {"only the first Transfer-Encoding counts", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
         "done POST / 1.1 host=a length=-1 body=chunked used=81"},
        {"identity ends the list", post + "Transfer-Encoding: identity, gzip\r\nContent-Length: 3\r\n\r\n",
         "done POST / 1.1 host=a length=3 body=length used=82\nContent-Length: 3"},
        {"other coding", post + "Transfer-Encoding: gzip\r\n\r\n", "failed syntax"},
        {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n", "failed syntax"},
        {"Transfer-Encoding ignored before 1.1",
         "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n",
         "done POST / 1.0 host= length=3 body=length used=63\nContent-Length: 3"},
        {"HEAD with length 0", "HEAD / HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n",
         "done HEAD / 1.1 host=a length=0 body=none used=47\nContent-Length: 0"},
        {"HEAD with a length", "HEAD / HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\n", "failed syntax"},
        {"HEAD with an empty length", "HEAD / HTTP/1.1\r\n" + host + "Content-Length:\r\n\r\n", "failed syntax"},
        {"HEAD chunked has no body", "HEAD / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
         "done HEAD / 1.1 host=a length=0 body=none used=56"},
        {"Trailer with chunked", post + "Transfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n",
         "done POST / 1.1 host=a length=-1 body=chunked used=72"},
        {"Trailer without chunked", post + "Trailer: X-Sum\r\nContent-Length: 1\r\n\r\n", "failed syntax"},
        {"Trailer naming a framing field", post + "Transfer-Encoding: chunked\r\nTrailer: X, content-length\r\n\r\n",
         "failed syntax"},
        {"empty Trailer names skipped", post + "Trailer: , \r\n\r\n",
         "done POST / 1.1 host=a length=0 body=none used=41"},
    }, false);
    // clang-format on
}

// The same head is a syntax failure when the input ends and needMore when it may continue; an
// input that ends empty is noRequest, not syntax.
TEST(RequestReader, EndOfInput) {
    // clang-format off
    expectRows({
        {"pipelined request left unread", get + host + "\r\n" + get + host + "\r\n",
         "done GET / 1.1 host=a length=0 body=none used=27"},
        {"head cut short at end", get + host, "failed syntax"},
        {"head not yet complete", get + host, "needMore"},
        {"request line cut short at end", "GET / HT", "failed syntax"},
        {"nothing at end", "", "failed noRequest"},
        {"nothing yet", "", "needMore"},
    }, false);
    // clang-format on
}

// With afterPost, up to four CR and LF bytes before the request line are skipped and counted in
// used: one CRLF gives 27 + 2 = 29. With six such bytes, the fifth and sixth form an empty request
// line, which fails as syntax.
TEST(RequestReader, SkipsUpToFourLineEndBytesAfterPost) {
    // clang-format off
    expectRows({
        {"nothing to skip", get + host + "\r\n", "done GET / 1.1 host=a length=0 body=none used=27"},
        {"CRLF", "\r\n" + get + host + "\r\n", "done GET / 1.1 host=a length=0 body=none used=29"},
        {"LF alone", "\n" + get + host + "\r\n", "done GET / 1.1 host=a length=0 body=none used=28"},
        {"two CRLF", "\r\n\r\n" + get + host + "\r\n", "done GET / 1.1 host=a length=0 body=none used=31"},
        {"a fifth byte starts the request line", "\r\n\r\n\r\n" + get + host + "\r\n", "failed syntax"},
        {"line ends alone at end", "\r\n\r\n", "failed noRequest"},
        {"line ends alone, open", "\r\n", "needMore"},
    }, true);
    // clang-format on
}

// One reader and one Request serve two pipelined requests in turn.
TEST(RequestReader, StartsAfreshForTheNextRequest) {
    const std::string input =
        "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nX: 1\r\n\r\n\r\nGET /b HTTP/1.0\r\n\r\n";
    RequestReader reader;
    http::Request req;
    size_t used = 0;
    reader.start(false);
    // The first head takes 18 + 9 + 19 + 6 + 2 = 54 bytes and stops before the extra CRLF.
    ASSERT_EQ(reader.feed(input, false, req, used), Status::done);
    EXPECT_EQ(describe(Status::done, reader, req, used),
              "done POST /a 1.1 host=a length=0 body=none used=54\nContent-Length: 0\nX: 1");
    // Restarting with afterPost set lets the rest begin with that CRLF; with false the reader
    // would meet an empty request line, which the RequestLine rows fail as syntax.
    reader.start(true);
    const std::string_view rest = std::string_view(input).substr(used);
    // used is overwritten and now counts 2 + 17 + 2 = 21 bytes from the start of rest; the first
    // request's fields are absent from the description, so they do not carry over in req.
    ASSERT_EQ(reader.feed(rest, true, req, used), Status::done);
    EXPECT_EQ(describe(Status::done, reader, req, used), "done GET /b 1.0 host= length=0 body=none used=21");
}

// A head that trickles in costs time linear in its length: a request line
// of a mebibyte, fed a byte at a time, is read without searching the
// pending line again on every byte.
TEST(RequestReader, ReadsALongLineFedByteByByte) {
    // A path of 1 << 20 = 1048576 'a' bytes after the slash makes the request line just over a
    // mebibyte.
    const std::string path = "/" + std::string(1 << 20, 'a');
    const std::string input = "GET " + path + " HTTP/1.1\r\n" + host + "\r\n";
    // The input is used whole only once its final empty line has arrived.
    EXPECT_EQ(read(input, testing_feed::byteByByte(input.size()), false, true),
              "done GET " + path + " 1.1 host=a length=0 body=none used=" + std::to_string(input.size()));
}

}  // namespace
}  // namespace server
