/*
 * Checks how ResponseReader parses a server's response head. Each table row's raw bytes are fed to
 * a fresh reader in every way of splitting them into arrivals, through
 * testing_feed::expectEveryWay. The resulting status, head and byte count are printed by describe
 * into one string, which must be the same for every split. The printed string shows the status
 * code, reason, version, body kind, declared length, whether the connection is kept, and the bytes
 * consumed, followed by the kept fields. Setup changes the request method or the head size limit
 * for a whole table.
 */
#include "client/response_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../http/feed_ways.h"

namespace client {
namespace {

using Status = ResponseReader::Status;

// Gives the names that the expected strings use; a value outside the listed cases falls out of the
// switch and prints "?".
const char* failureName(ResponseReader::Failure f) {
    switch (f) {
    case ResponseReader::Failure::none: return "none";
    case ResponseReader::Failure::noResponse: return "noResponse";
    case ResponseReader::Failure::cutShort: return "cutShort";
    case ResponseReader::Failure::tooLarge: return "tooLarge";
    case ResponseReader::Failure::malformed: return "malformed";
    }
    return "?";
}

// Gives the body-kind names used after "body=" in the expected strings, with "?" for any value the
// switch does not list.
const char* bodyName(http::BodyKind k) {
    switch (k) {
    case http::BodyKind::none: return "none";
    case http::BodyKind::length: return "length";
    case http::BodyKind::chunked: return "chunked";
    case http::BodyKind::untilClose: return "untilClose";
    }
    return "?";
}

// "done STATUS [REASON] VERSION body=... length=... keep|close used=N",
// then the fields as "Name: value" lines; "failed KIND: text"; "needMore".
std::string describe(Status status, const ResponseReader& reader, const ResponseHead& head, size_t used) {
    // A reader still waiting has no finished head, so only the status is printed.
    if (status == Status::needMore) return "needMore";
    if (status == Status::failed)
        return std::string("failed ") + failureName(reader.failure()) + ": " + reader.error().text;
    // A head with no declared length prints length=-1, as the chunked and until-close rows show.
    // `used` counts every byte the reader consumed, including any interim heads it skipped.
    std::string out = "done " + std::to_string(head.status) + " [" + head.reason + "] " + std::to_string(head.major) +
                      "." + std::to_string(head.minor) + " body=" + bodyName(head.bodyKind) +
                      " length=" + std::to_string(head.contentLength) + (head.keepAlive ? " keep" : " close") +
                      " used=" + std::to_string(used);
    // Fields print in the order the reader kept them, with the names in the form the reader gave
    // them, so the rows can check merging, canonical names and dropped framing fields.
    for (const http::HeaderMap::Field f : head.header.fields())
        out.append("\n").append(f.name).append(": ").append(f.value);
    return out;
}

// The defaults are a GET and the real head limit; the HEAD, CONNECT and 64-byte tables override
// one member each.
struct Setup {
    std::string method = "GET";
    size_t limit = kMaxResponseHead;
};

// Feeds the bytes that have arrived, each feed starting at the first byte
// not yet used, as the connection does; the input ends with the last
// arrival when `ends`.
std::string read(std::string_view input, const std::vector<size_t>& arrivals, const Setup& setup, bool ends) {
    // Each call of read builds a new reader, so no state carries over between the splits of one
    // row.
    ResponseReader reader(setup.limit);
    ResponseHead head;
    reader.start(setup.method);
    size_t pos = 0;
    Status status = Status::needMore;
    // `arrivals` holds running totals of bytes received. If input is 38 bytes and arrivals are
    // {10, 38}, the first feed offers bytes 0–9. If it uses none of them, the second feed offers
    // bytes 0–37, so bytes that were not used are offered again.
    for (const size_t arrived : arrivals) {
        size_t used = 0;
        // The end is signalled only on the feed that reaches the last input byte, and only when
        // the row expects a final outcome.
        status = reader.feed(input.substr(pos, arrived - pos), ends && arrived == input.size(), head, used);
        pos += used;
        // The first done or failed result stops feeding; `pos` then holds the total consumed,
        // which describe prints as used=.
        if (status != Status::needMore) break;
    }
    return describe(status, reader, head, pos);
}

struct Row {
    const char* name;
    std::string input;
    // This is the expected describe string for every way the row's input is split.
    std::string outcome;  // a row that ends in needMore is fed without an end
};

void expectRows(const std::vector<Row>& rows, const Setup& setup = {}) {
    for (const Row& row : rows) {
        // A row expecting needMore must never see the end; with the end, the same bytes would give
        // a failure.
        const bool ends = row.outcome != "needMore";
        testing_feed::expectEveryWay(
            row.name, row.input, row.outcome,
            [&](std::string_view in, const std::vector<size_t>& arrivals) { return read(in, arrivals, setup, ends); });
    }
}

const std::string empty = "Content-Length: 0\r\n\r\n";  // 21 bytes

// The used counts are whole head lengths. For example, 17 bytes of status line plus 21 for `empty`
// give 38. The "code checked before the version" row shows the status code is validated before the
// protocol token.
TEST(ResponseReader, StatusLine) {
    // clang-format off
    expectRows({
        {"reason phrase", "HTTP/1.1 200 OK\r\n" + empty, "done 200 [OK] 1.1 body=none length=0 keep used=38\nContent-Length: 0"},
        {"reason with blanks", "HTTP/1.1 404 Not Found\r\n" + empty,
         "done 404 [Not Found] 1.1 body=none length=0 keep used=45\nContent-Length: 0"},
        {"no reason", "HTTP/1.1 204\r\n\r\n", "done 204 [] 1.1 body=none length=0 keep used=16"},
        {"empty reason", "HTTP/1.1 204 \r\n\r\n", "done 204 [] 1.1 body=none length=0 keep used=17"},
        {"blanks before the code", "HTTP/1.1   204 X\r\n\r\n", "done 204 [X] 1.1 body=none length=0 keep used=20"},
        {"blanks after the code kept in the reason", "HTTP/1.1 204  X \r\n\r\n",
         "done 204 [ X ] 1.1 body=none length=0 keep used=20"},
        {"bare LF line ends", "HTTP/1.1 204 X\n\n", "done 204 [X] 1.1 body=none length=0 keep used=16"},
        {"version 2.0 read", "HTTP/2.0 204 X\r\n\r\n", "done 204 [X] 2.0 body=none length=0 keep used=18"},
        {"no blank", "HTTP/1.1\r\n\r\n", "failed malformed: malformed HTTP response \"HTTP/1.1\""},
        {"empty status line", "\r\nHTTP/1.1 204 X\r\n\r\n", "failed malformed: malformed HTTP response \"\""},
        {"control byte quoted", "HTTP/1.1\x01\r\n\r\n", "failed malformed: malformed HTTP response \"HTTP/1.1\\x01\""},
        {"two-digit code", "HTTP/1.1 20 OK\r\n\r\n", "failed malformed: malformed HTTP status code \"20\""},
        {"four-digit code", "HTTP/1.1 2000 OK\r\n\r\n", "failed malformed: malformed HTTP status code \"2000\""},
        {"signed code", "HTTP/1.1 +20 OK\r\n\r\n", "failed malformed: malformed HTTP status code \"+20\""},
        {"no code", "HTTP/1.1 \r\n\r\n", "failed malformed: malformed HTTP status code \"\""},
        {"code checked before the version", "HTTP/x 2x0 OK\r\n\r\n", "failed malformed: malformed HTTP status code \"2x0\""},
        {"unknown protocol", "ICY 200 OK\r\n\r\n", "failed malformed: malformed HTTP version \"ICY\""},
        {"lower-case protocol", "http/1.1 200 OK\r\n\r\n", "failed malformed: malformed HTTP version \"http/1.1\""},
        {"two-digit minor", "HTTP/1.10 200 OK\r\n\r\n", "failed malformed: malformed HTTP version \"HTTP/1.10\""},
        {"version without a minor", "HTTP/1 200 OK\r\n\r\n", "failed malformed: malformed HTTP version \"HTTP/1\""},
    });
    // clang-format on
}

// Duplicate names stay as separate fields in arrival order. Names are recased (x-b becomes X-B,
// ETAG becomes Etag) and values are trimmed. The first row counts 16+10+11+7+2 = 46, and the fold
// row counts 16+6+5+4+2 = 33.
TEST(ResponseReader, Fields) {
    const std::string ok = "HTTP/1.1 204 X\r\n";  // 16 bytes
    // clang-format off
    expectRows({
        {"order kept, names canonical, values trimmed", ok + "x-b:  1 \r\nETAG: \"e\"\r\nX-B:2\r\n\r\n",
         "done 204 [X] 1.1 body=none length=0 keep used=46\nX-B: 1\nEtag: \"e\"\nX-B: 2"},
        {"obs-fold joined with one blank", ok + "X: 1\r\n  2\r\n\t3\r\n\r\n",
         "done 204 [X] 1.1 body=none length=0 keep used=33\nX: 1 2 3"},
        {"line without a colon", ok + "no colon\r\n\r\n", "failed malformed: malformed HTTP header line \"no colon\""},
        {"name not a token", ok + "Bad Name: v\r\n\r\n", "failed malformed: malformed HTTP header name"},
        {"control byte in a value", ok + "X: a\x01" "b\r\n\r\n", "failed malformed: malformed HTTP header value"},
    });
    // clang-format on
}

// Bytes after the blank line are never consumed: the first row's used=38 is 17+19+2 and leaves
// "abc". For chunked, the Transfer-Encoding and Content-Length fields are removed and length=-1.
// Before 1.1, codings are ignored and the body runs until close. A 204 or 304 has no body whatever
// its fields say.
TEST(ResponseReader, BodyFraming) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";  // 17 bytes
    // clang-format off
    expectRows({
        {"length, body left unread", ok + "Content-Length: 3\r\n\r\nabc",
         "done 200 [OK] 1.1 body=length length=3 keep used=38\nContent-Length: 3"},
        {"equal lengths merged", ok + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n",
         "done 200 [OK] 1.1 body=length length=2 keep used=57\nContent-Length: 2"},
        {"lengths differ", ok + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n",
         "failed malformed: conflicting Content-Length values in HTTP response"},
        {"length not a number", ok + "Content-Length: 5a\r\n\r\n", "failed malformed: malformed Content-Length \"5a\""},
        {"negative length", ok + "Content-Length: -1\r\n\r\n", "failed malformed: malformed Content-Length \"-1\""},
        {"empty length", ok + "Content-Length:\r\n\r\n", "failed malformed: malformed Content-Length \"\""},
        {"chunked drops its framing fields", ok + "Transfer-Encoding: Chunked\r\nContent-Length: 5\r\nX: 1\r\n\r\n",
         "done 200 [OK] 1.1 body=chunked length=-1 keep used=72\nX: 1"},
        {"identity ends the codings", ok + "Transfer-Encoding: identity, gzip\r\n" + empty,
         "done 200 [OK] 1.1 body=none length=0 keep used=73\nTransfer-Encoding: identity, gzip\nContent-Length: 0"},
        {"other coding", ok + "Transfer-Encoding: gzip\r\n\r\n", "failed malformed: unsupported Transfer-Encoding \"gzip\""},
        {"chunked twice", ok + "Transfer-Encoding: chunked, chunked\r\n\r\n",
         "failed malformed: unsupported Transfer-Encoding \"chunked, chunked\""},
        {"codings ignored before 1.1", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         "done 200 [OK] 1.0 body=untilClose length=-1 close used=47\nTransfer-Encoding: chunked"},
        {"neither: until the end", ok + "\r\nabc", "done 200 [OK] 1.1 body=untilClose length=-1 close used=19"},
        {"204 has no body", "HTTP/1.1 204 X\r\nContent-Length: 5\r\n\r\n",
         "done 204 [X] 1.1 body=none length=0 keep used=37\nContent-Length: 5"},
        {"304 has no body, its fields unchecked", "HTTP/1.1 304 X\r\nTransfer-Encoding: gzip\r\nContent-Length: x\r\n\r\n",
         "done 304 [X] 1.1 body=none length=0 keep used=62\nTransfer-Encoding: gzip\nContent-Length: x"},
    });
    // clang-format on
}

// For HEAD the body is always none, yet the declared length is still reported (5). With chunked,
// the Transfer-Encoding field is kept here, unlike in the GET table.
TEST(ResponseReader, AnswerToHead) {
    // clang-format off
    expectRows({
        {"length told, no body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
         "done 200 [OK] 1.1 body=none length=5 keep used=38\nContent-Length: 5"},
        {"chunked, no body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         "done 200 [OK] 1.1 body=none length=-1 keep used=47\nTransfer-Encoding: chunked"},
    }, {.method = "HEAD"});
    // clang-format on
}

// A 200 to CONNECT has no body. used=39 (37-byte status line plus 2) stops before the tunnel's
// bytes. A 407 keeps its normal Content-Length framing.
TEST(ResponseReader, AnswerToConnect) {
    // clang-format off
    expectRows({
        {"200: the bytes after the head are the tunnel's", "HTTP/1.1 200 Connection established\r\n\r\n\x16\x03\x01",
         "done 200 [Connection established] 1.1 body=none length=0 keep used=39"},
        {"407 with a body", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 2\r\n\r\nno",
         "done 407 [Proxy Authentication Required] 1.1 body=length length=2 keep used=65\nContent-Length: 2"},
    }, {.method = "CONNECT"});
    // clang-format on
}

// A close token in any Connection field, in any case, closes the connection. HTTP/1.0 closes
// unless keep-alive is given. A body read until close forces close even with keep-alive. Versions
// below 1.0 always close.
TEST(ResponseReader, KeepRules) {
    expectRows({
        {"close token", "HTTP/1.1 200 OK\r\nConnection: keep-alive, CLOSE\r\n" + empty,
         "done 200 [OK] 1.1 body=none length=0 close used=69\nConnection: keep-alive, CLOSE\nContent-Length: 0"},
        {"close in a second Connection field", "HTTP/1.1 200 OK\r\nConnection: x\r\nConnection: close\r\n" + empty,
         "done 200 [OK] 1.1 body=none length=0 close used=72\nConnection: x\nConnection: close\nContent-Length: 0"},
        {"1.0 closes", "HTTP/1.0 200 OK\r\n" + empty,
         "done 200 [OK] 1.0 body=none length=0 close used=38\nContent-Length: 0"},
        {"1.0 with keep-alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\n" + empty,
         "done 200 [OK] 1.0 body=none length=0 keep used=62\nConnection: Keep-Alive\nContent-Length: 0"},
        {"1.0 keep-alive until the end", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n",
         "done 200 [OK] 1.0 body=untilClose length=-1 close used=43\nConnection: keep-alive"},
        {"below 1.0 closes", "HTTP/0.9 200 OK\r\nConnection: keep-alive\r\n" + empty,
         "done 200 [OK] 0.9 body=none length=0 close used=62\nConnection: keep-alive\nContent-Length: 0"},
    });
}

// Only the first 100 is skipped, and its bytes count in used (39+38 = 77), while the trailing
// "body" does not. A second 100, a 103 or a 101 is returned as final, with close. Input ending
// after a skipped 100 is cutShort.
TEST(ResponseReader, InterimAnswers) {
    const std::string cont = "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n";  // 39 bytes
    expectRows({
        {"one 100 skipped", cont + "HTTP/1.1 200 OK\r\n" + empty + "body",
         "done 200 [OK] 1.1 body=none length=0 keep used=77\nContent-Length: 0"},
        {"a second 100 is final", cont + cont + "HTTP/1.1 200 OK\r\n" + empty,
         "done 100 [Continue] 1.1 body=none length=0 close used=78\nX-Interim: 1"},
        {"103 is final", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\n" + empty,
         "done 103 [Early Hints] 1.1 body=none length=0 close used=40\nLink: </a>"},
        {"101 is final", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n",
         "done 101 [Switching Protocols] 1.1 body=none length=0 close used=48\nUpgrade: x"},
        {"end after a 100", cont, "failed cutShort: unexpected EOF"},
        {"100 then a malformed line", cont + "HTTP/1.1 2 OK\r\n\r\n",
         "failed malformed: malformed HTTP status code \"2\""},
    });
}

// Input that ends with no byte at all is noResponse, and any partial head is cutShort. Without the
// end, the same bytes give needMore.
TEST(ResponseReader, EndOfInput) {
    expectRows({
        {"nothing at end", "", "failed noResponse: EOF"},
        {"nothing yet", "", "needMore"},
        {"one byte at end", "H", "failed cutShort: unexpected EOF"},
        {"status line without its end", "HTTP/1.1 200 OK", "failed cutShort: unexpected EOF"},
        {"fields cut short", "HTTP/1.1 200 OK\r\nX: 1\r\n", "failed cutShort: unexpected EOF"},
        {"head not yet complete", "HTTP/1.1 200 OK\r\nX: 1\r\n", "needMore"},
    });
}

// The limit covers the whole head, blank line included. 17+3+40+2+2 = 64 passes, and one byte more
// fails. A head that has grown past the limit fails as tooLarge even when the input then ends.
// After a 100 the count restarts: 25+64 = 89.
TEST(ResponseReader, HeadLimit) {
    const std::string line = "HTTP/1.1 200 OK\r\n";            // 17 bytes
    const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";  // 25 bytes
    const std::string full = "failed tooLarge: http: server response head exceeds 64 bytes";
    // clang-format off
    expectRows({
        {"head of 64 bytes", line + "X: " + std::string(40, 'a') + "\r\n\r\n",
         "done 200 [OK] 1.1 body=untilClose length=-1 close used=64\nX: " + std::string(40, 'a')},
        {"head of 65 bytes", line + "X: " + std::string(41, 'a') + "\r\n\r\n", full},
        {"line end past the limit", line + "X: " + std::string(44, 'a') + "\r\n\r\n", full},
        {"no line end within the limit, more to come", line + "X: " + std::string(60, 'a'), full},
        {"the count starts again after a 100", cont + line + "X: " + std::string(40, 'a') + "\r\n\r\n",
         "done 200 [OK] 1.1 body=untilClose length=-1 close used=89\nX: " + std::string(40, 'a')},
    }, {.limit = 64});
    // clang-format on
}

// The real limit, fed whole: 10,485,760 bytes of head pass, one more fails.
TEST(ResponseReader, TenMebibyteHead) {
    const std::string line = "HTTP/1.1 204 X\r\n";  // 16 bytes
    // The 7 bytes subtracted are "X: " (3) and the closing "\r\n\r\n" (4), so the head comes to
    // exactly the limit.
    const std::string value(kMaxResponseHead - line.size() - 7, 'a');
    const std::string atLimit = line + "X: " + value + "\r\n\r\n";
    ASSERT_EQ(atLimit.size(), kMaxResponseHead);
    // Only the first 54 characters, the summary line, are compared; this leaves out the field's
    // ten-mebibyte value.
    EXPECT_EQ(read(atLimit, {atLimit.size()}, {}, true).substr(0, 54),
              "done 204 [X] 1.1 body=none length=0 keep used=10485760");
    // The extra "a" makes the head one byte over the limit.
    const std::string over = line + "X: a" + value + "\r\n\r\n";
    EXPECT_EQ(read(over, {over.size()}, {}, true),
              "failed tooLarge: http: server response head exceeds 10485760 bytes");
}

// One reader and one head object are reused for two responses. The second describe shows none of
// the first response's fields, so the reader replaces the head's contents.
TEST(ResponseReader, StartsAfreshForTheNextResponse) {
    const std::string input = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX: 1\r\n\r\nHTTP/1.0 204 Y\r\n\r\n";
    ResponseReader reader;
    ResponseHead head;
    size_t used = 0;
    reader.start("GET");
    // No end is signalled; a complete head is enough for done. used=44 is 17+19+6+2 and stops at
    // the second status line.
    ASSERT_EQ(reader.feed(input, false, head, used), Status::done);
    EXPECT_EQ(describe(Status::done, reader, head, used),
              "done 200 [OK] 1.1 body=none length=0 keep used=44\nContent-Length: 0\nX: 1");
    // start must be called again before the next response; the remaining input is then offered
    // from the first byte left unused.
    reader.start("GET");
    ASSERT_EQ(reader.feed(std::string_view(input).substr(used), true, head, used), Status::done);
    EXPECT_EQ(describe(Status::done, reader, head, used), "done 204 [Y] 1.0 body=none length=0 close used=18");
}

}  // namespace
}  // namespace client
