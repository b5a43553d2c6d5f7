/*
 * Runs whole HTTP/1.x exchanges against a TestServer over real sockets. Each test writes raw
 * request bytes with a Client, reads until the server closes, and compares the bytes after
 * withoutDates has replaced the date. testHandler picks a behaviour by path, from bodies of a
 * chosen size to short, failing and file-backed replies, and one route table built on first use
 * serves every test. Most cases end with kClosingRequest, so a reply followed by kClosingReply
 * shows that the connection was kept and that the close then ends the reading.
 */
#include "server/connection.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../stderr_capture.h"
#include "log/log.h"
#include "test_server.h"

namespace {

using testing_server::Client;
using testing_server::TestServer;
using testing_server::withoutDates;

// Handlers of the tests' own, chosen by path.
asio::awaitable<void> testHandler(http::ReplyWriter& w, http::Request& r) {
    const std::string& path = r.url.path;
    // The size follows the prefix at offset 6, so /body/2049 writes 2049 bytes in a single
    // writeBody.
    if (path.starts_with("/body/")) {
        // One write of N bytes, as the relay writes an upstream body.
        std::string body(std::stoul(path.substr(6)), 'a');
        (void)co_await w.writeBody(body);
    } else if (path == "/json") {
        (void)co_await w.writeBody("{\"a\":1}");
    } else if (path == "/file") {
        // FramesReplies expects these fields sorted by name and ahead of the Date the server adds.
        http::HeaderMap& h = w.replyHeader();
        h.set("Last-Modified", "Sat, 05 Dec 2026 10:00:00 GMT");
        h.set("Content-Type", "text/plain; charset=utf-8");
        h.set("Content-Length", "3");
        h.set("Accept-Ranges", "bytes");
        (void)co_await w.writeBody("abc");
    } else if (path == "/304") {
        // Body fields set for a 304, which the expected reply shows dropped while Last-Modified
        // stays.
        http::HeaderMap& h = w.replyHeader();
        h.set("Content-Length", "10");
        h.set("Content-Type", "text/html");
        h.set("Last-Modified", "Sat, 05 Dec 2026 10:00:00 GMT");
        w.sendStatus(304);
    } else if (path == "/short") {
        // Declares 10 bytes but writes 3, so the client could not tell where this reply ends.
        w.replyHeader().set("Content-Length", "10");
        (void)co_await w.writeBody("abc");
    } else if (path == "/throw") {
        (void)co_await w.writeBody("partial");
        // Thrown after "partial" was written; the expected outcome is no reply bytes at all, a log
        // line and a close.
        throw std::runtime_error("boom");
    } else if (path == "/bad_alloc") {
        (void)co_await w.writeBody("partial");
        // bad_alloc is not handled like other exceptions: HandlerOutOfMemoryEndsTheProcess expects
        // the process to exit.
        throw std::bad_alloc();
    } else if (path == "/status/299") {
        // A status with no standard reason phrase; the reply line reads "status code 299".
        w.sendStatus(299);
    } else if (path.starts_with("/held/")) {
        // A small file's bytes read into memory, as the file service reads
        // them; "/held/3/10" is a file examined at 10 bytes that gave 3.
        const std::string held(std::stoul(path.substr(6)), 'h');
        // Trace of "/held/3/10": held is 3 'h' bytes, the second slash is found at 7 and length is
        // 10. Without it, length is the held size.
        const size_t examined = path.find('/', 6);
        const int64_t length =
            examined == std::string::npos ? int64_t(held.size()) : std::stoll(path.substr(examined + 1));
        // The length set is the examined one, so 3 held bytes against 10 leave the reply short
        // and, as FramesReplies expects, the connection closes.
        w.replyHeader().set("Content-Length", std::to_string(length));
        (void)co_await w.sendFile(http::FileSource(held), 0, length);
    } else if (path == "/shrunk") {
        // A file that shrank after its length was taken: 3 bytes of 10.
        char name[] = "/tmp/shrunk-XXXXXX";
        // mkstemp opens a unique file and unlink removes its name at once, leaving only the open
        // descriptor.
        const int fd = mkstemp(name);
        unlink(name);
        (void)!write(fd, "abc", 3);
        // 10 declared against 3 bytes in the file: sendFile reaches the end early, and
        // ReplyShortOfItsLengthClosesTheConnection expects the close.
        w.replyHeader().set("Content-Length", "10");
        (void)co_await w.sendFile(http::FileSource(fd), 0, 10);
        close(fd);
    }
}

class ConnectionTest : public ::testing::Test {
protected:
    static server::RouteTable& routes() {
        // Built once on first use and shared by every test's server; never deleted.
        static server::RouteTable* table = [] {
            auto* t = new server::RouteTable;
            t->addRoute("/", testHandler);
            return t;
        }();
        return *table;
    }

    // Sends `request`, then reads until the server closes.
    std::string exchange(std::string_view request, bool* closed = nullptr) {
        // The optional closed receives whether the client saw the server close.
        Client c(server_.port());
        c.send(request);
        std::string got = c.read();
        if (closed) *closed = c.closed;
        return withoutDates(got);
    }

    // A new server for each test, all on the shared route table.
    TestServer server_{routes()};
};

const std::string kText = "Content-Type: text/plain; charset=utf-8\r\n";

// A request asking to close, and its reply: answered after another request,
// it shows that the connection was kept; the close then ends the reading.
const std::string kClosingRequest = "GET /body/1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
const std::string kClosingReply =
    "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 1\r\n" + kText + "Connection: close\r\n\r\na";

// closes: the request itself ends the connection, so no closing request is appended.
struct FramingCase {
    const char* name;
    std::string request;
    std::string reply;
    bool closes;
};

// Bodies up to 2048 bytes get a Content-Length here, while one of 2049 goes chunked with size 801,
// the hex of 2049. HTTP/1.0 cannot chunk, so a long keep-alive body ends by closing. HEAD keeps a
// small body's length but sends none for a long one.
TEST_F(ConnectionTest, FramesReplies) {
    const std::string a2048(2048, 'a'), a2049(2049, 'a'), a3000(3000, 'a'), h5000(5000, 'h');
    // clang-format off
    const FramingCase cases[] = {
        {"empty body", "GET /body/0 HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n" + kText + "\r\n", false},
        {"five bytes", "GET /body/5 HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\n" + kText + "\r\naaaaa", false},
        {"json is text", "GET /json HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 7\r\n" + kText + "\r\n{\"a\":1}", false},
        {"2048 fits the reply buffer", "GET /body/2048 HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2048\r\n" + kText + "\r\n" + a2048, false},
        {"2049 goes out chunked", "GET /body/2049 HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: D\r\n" + kText + "Transfer-Encoding: chunked\r\n\r\n801\r\n" + a2049 +
             "\r\n0\r\n\r\n",
         false},
        {"1.0 closes", "GET /body/5 HTTP/1.0\r\n\r\n",
         "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 5\r\n" + kText + "\r\naaaaa", true},
        {"1.0 keep-alive", "GET /body/5 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 5\r\n" + kText + "Connection: keep-alive\r\n\r\naaaaa",
         false},
        {"1.0 keep-alive without length", "GET /body/3000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 200 OK\r\nDate: D\r\n" + kText + "\r\n" + a3000, true},
        {"HEAD keeps the length of a small body", "HEAD /body/100 HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 100\r\n" + kText + "\r\n", false},
        {"HEAD of a long body", "HEAD /body/3000 HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: D\r\n" + kText + "\r\n", false},
        {"client asks to close", "GET /body/5 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\n" + kText + "Connection: close\r\n\r\naaaaa", true},
        {"handler fields sort first", "GET /file HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 3\r\n" + kText +
             "Last-Modified: Sat, 05 Dec 2026 10:00:00 GMT\r\nDate: D\r\n\r\nabc",
         false},
        {"304 drops body fields", "GET /304 HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 304 Not Modified\r\nLast-Modified: Sat, 05 Dec 2026 10:00:00 GMT\r\nDate: D\r\n\r\n", false},
        {"short reply is not kept", "GET /short HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: D\r\n" + kText + "\r\nabc", true},
        {"held bytes follow the head", "GET /held/5 HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: D\r\n" + kText + "\r\nhhhhh", false},
        {"held bytes past the output buffer", "GET /held/5000 HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nDate: D\r\n" + kText + "\r\n" + h5000, false},
        {"held bytes short of the length are not kept", "GET /held/3/10 HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: D\r\n" + kText + "\r\nhhh", true},
        {"held bytes of a HEAD", "HEAD /held/5 HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: D\r\n" + kText + "\r\n", false},
        {"status without text", "GET /status/299 HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 299 status code 299\r\nDate: D\r\nContent-Length: 0\r\n" + kText + "\r\n", false},
        {"other Expect", "GET /body/5 HTTP/1.1\r\nHost: x\r\nExpect: magic\r\n\r\n",
         "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n" + kText +
             "\r\n",
         true},
        {"lower-case method", "get /body/1 HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 1\r\n" + kText + "\r\na", false},
        {"version 1.5 reads as 1.1", "GET /body/1 HTTP/1.5\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 1\r\n" + kText + "\r\na", false},
        {"blank before the colon", "GET /body/1 HTTP/1.1\r\nHost : x\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 1\r\n" + kText + "\r\na", false},
        {"1.0 without Host", "GET /body/1 HTTP/1.0\r\n\r\n",
         "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 1\r\n" + kText + "\r\na", true},
        {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n" + kText + "\r\n", false},
        {"GET *", "GET * HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n" + kText + "\r\n",
         true},
        {"GET * in 1.0", "GET * HTTP/1.0\r\n\r\n",
         "HTTP/1.0 400 Bad Request\r\nDate: D\r\nContent-Length: 0\r\n" + kText + "\r\n", true},
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n" + kText + "\r\n",
         true},
    };
    // clang-format on
    for (const auto& c : cases) {
        // A case that keeps the connection gets kClosingRequest appended, and its reply must then
        // be followed by kClosingReply, which proves the reuse and ends the read.
        const std::string request = c.closes ? c.request : c.request + kClosingRequest;
        const std::string reply = c.closes ? c.reply : c.reply + kClosingReply;
        bool closed = false;
        EXPECT_EQ(exchange(request, &closed), reply) << c.name;
        // Every exchange must end with the server closing, whether the case closes at once or
        // after kClosingRequest.
        EXPECT_TRUE(closed) << c.name;
    }
}

// Refusals get a bare reply with no Date or Content-Length, whose body repeats the status, and
// then the close. Framing the server cannot accept, such as an unknown Transfer-Encoding or a bad
// Content-Length, gets the plain 400.
TEST_F(ConnectionTest, RefusesRequestsWithRawReplies) {
    auto plain = [](std::string t) {
        return "HTTP/1.1 " + t + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + t;
    };
    const std::string bad = plain("400 Bad Request");
    const struct {
        std::string request, reply;
    } cases[] = {
        {"GET /x HTTP/1.1\r\n\r\n", plain("400 Bad Request: missing required Host header")},
        {"GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", plain("400 Bad Request: too many Host headers")},
        {"GET /x HTTP/1.1\r\nHost: a b\r\n\r\n", plain("400 Bad Request: malformed Host header")},
        {"GET /x HTTP/2.0\r\nHost: a\r\n\r\n", plain("400 Bad Request: unsupported protocol version")},
        {"GET /x HTTP/1.1\r\nHost: a\r\nBad Name: v\r\n\r\n", plain("400 Bad Request: invalid header name")},
        {"GET /x HTTP/1.1\r\nHost: a\r\nX: \x01\r\n\r\n", plain("400 Bad Request: invalid header value")},
        {"GET /x HTTP/1.1 x\r\nHost: a\r\n\r\n", bad},
        {"GET /x\r\nHost: a\r\n\r\n", bad},
        {"G(T /x HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        {"GET /x HTTP/1.1\r\nHost: a\r\nno colon\r\n\r\n", bad},
        {"GET x HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        {"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", bad},
        {"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", bad},
        {"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", bad},
        {"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", bad},
        {"HEAD /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", bad},
        {"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: \r\n\r\n", bad},
        {"HEAD /x HTTP/1.1\r\nHost: a\r\nContent-Length: \r\n\r\n", bad},
        {"POST /x HTTP/1.1\r\nHost: a\r\nTrailer: X\r\nContent-Length: 1\r\n\r\n", bad},
        {"GET /x HTTP/1.1\r\nHost: a\r\n", bad},  // the head ends early
        {"", ""},                                 // no request: no reply
    };
    for (const auto& c : cases) {
        Client client(server_.port());
        client.send(c.request);
        // After the half-close, a head ending early is seen as the end of input; the empty request
        // draws no reply, only the close.
        client.shutdownSend();
        EXPECT_EQ(client.read(), c.reply) << c.request;
        EXPECT_TRUE(client.closed) << c.request;
    }
}

TEST_F(ConnectionTest, AcceptsEqualLengthsAndEmptyHeadLength) {
    // Two equal Content-Length fields are accepted and the 2-byte body "hi" skipped. A HEAD with
    // length 0 is accepted, and its reply carries no Content-Length.
    std::string reply = exchange(
        "POST /body/0 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nhi"
        "HEAD /body/0 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n" +
        kClosingRequest);
    EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n" + kText + "\r\n" +
                         "HTTP/1.1 200 OK\r\nDate: D\r\n" + kText + "\r\n" + kClosingReply);
}

// All three requests arrive in one write; the replies must follow in request order, with only the
// last closing.
TEST_F(ConnectionTest, AnswersPipelinedRequestsInOrder) {
    std::string reply = exchange(
        "GET /body/1 HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /body/2 HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /body/3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 1\r\n" + kText + "\r\na" +
                         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2\r\n" + kText + "\r\naa" +
                         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 3\r\n" + kText +
                         "Connection: close\r\n\r\naaa");
}

TEST_F(ConnectionTest, SkipsLineEndsAfterPostOnly) {
    const std::string one = "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 1\r\n" + kText + "\r\na";
    // After a POST, the stray CRLF pair following its body is skipped before the next request.
    EXPECT_EQ(exchange("POST /body/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi\r\n\r\n" + kClosingRequest),
              one + kClosingReply);
    bool closed = false;
    // After a GET, the same blank line is read as a malformed request and answered with a raw 400
    // and a close.
    EXPECT_EQ(exchange("GET /body/1 HTTP/1.1\r\nHost: x\r\n\r\n\r\nGET /body/1 HTTP/1.1\r\nHost: x\r\n\r\n", &closed),
              one +
                  "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
                  "close\r\n\r\n400 Bad Request");
    EXPECT_TRUE(closed);
}

// A small body the handler never reads is read past by the server, so the next request on the same
// connection is served.
TEST_F(ConnectionTest, DropsSmallUnreadBodiesAndKeepsTheConnection) {
    std::string body(1000, 'b');
    // 3e8 is the hex chunk size of the 1000-byte body, so both framings carry the same unread
    // payload.
    std::string chunked = "3e8\r\n" + body + "\r\n0\r\n\r\n";
    const std::string one = "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 1\r\n" + kText + "\r\na";
    EXPECT_EQ(exchange("POST /body/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + body + kClosingRequest),
              one + kClosingReply);
    EXPECT_EQ(
        exchange("POST /body/1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked + kClosingRequest),
        one + kClosingReply);
    // Chunked coding means nothing before 1.1: the "body" is the next request.
    EXPECT_EQ(exchange("POST /body/1 HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" +
                       kClosingRequest),
              "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 1\r\n" + kText + "Connection: keep-alive\r\n\r\na" +
                  kClosingReply);
}

TEST_F(ConnectionTest, ClosesAfterALargeUnreadBody) {
    Client c(server_.port());
    // The whole 262144-byte body is sent but never read by the handler; the reply announces
    // Connection: close.
    c.send("POST /body/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\n");
    c.send(std::string(262144, 'b'));
    EXPECT_EQ(withoutDates(c.read()),
              "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 1\r\n" + kText + "Connection: close\r\n\r\na");
    EXPECT_TRUE(c.closed);
}

TEST_F(ConnectionTest, ChunkedFramingCountsAgainstTheUnreadBodyBudget) {
    // No payload at all, but 300,000 bytes of trailer: the server stops
    // reading at its budget instead of following the client without end.
    std::string trailer;
    while (trailer.size() < 300000) trailer += "X-Pad: 0123456789\r\n";
    bool closed = false;
    // The GET after the trailer is never answered: the reply carries Connection: close and the
    // read ends there.
    EXPECT_EQ(exchange("POST /body/1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + trailer +
                           "\r\nGET /body/1 HTTP/1.1\r\nHost: x\r\n\r\n",
                       &closed),
              "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 1\r\n" + kText + "Connection: close\r\n\r\na");
    EXPECT_TRUE(closed);
}

TEST_F(ConnectionTest, BodyEndingEarlyGetsItsReplyAndTheClose) {
    const std::string oneClosing =
        "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 1\r\n" + kText + "Connection: close\r\n\r\na";
    const struct {
        const char* name;
        std::string request, reply;
    } cases[] = {
        {"length", "POST /body/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabcde", oneClosing},
        {"chunked", "POST /body/1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n", oneClosing},
        {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabcde",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n" + kText + "Connection: close\r\n\r\n"},
    };
    for (const auto& c : cases) {
        // Each case runs five times on a fresh connection, and each time the early end of input
        // must still draw the full reply and the close.
        for (int attempt = 0; attempt < 5; ++attempt) {
            Client client(server_.port());
            client.send(c.request);
            client.shutdownSend();
            EXPECT_EQ(withoutDates(client.read()), c.reply) << c.name;
            EXPECT_TRUE(client.closed) << c.name;
        }
    }
}

TEST_F(ConnectionTest, ReplyShortOfItsLengthClosesTheConnection) {
    // The file gave 3 of its 10 declared bytes: the pipelined request must
    // not be answered inside the body the client is still waiting for.
    bool closed = false;
    EXPECT_EQ(exchange("GET /shrunk HTTP/1.1\r\nHost: x\r\n\r\nGET /body/1 HTTP/1.1\r\nHost: x\r\n\r\n", &closed),
              "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: D\r\n" + kText + "\r\nabc");
    EXPECT_TRUE(closed);
}

TEST_F(ConnectionTest, ContinueAnnouncedBodyIsNotInvitedAndCostsTheConnection) {
    Client c(server_.port());
    c.send("POST /body/1 HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1000\r\n\r\n");
    // The read waits at most 500ms; the reply arrives within it with no 100 Continue in front,
    // since the handler never reads the body.
    std::string head = withoutDates(c.read(std::chrono::milliseconds(500)));
    EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 1\r\n" + kText + "Connection: close\r\n\r\na");
    EXPECT_FALSE(c.closed);  // still reading the body the client may send
    c.send(std::string(1000, 'b'));
    // The body is taken and dropped with no further output, and the server then closes.
    EXPECT_EQ(c.read(), "");
    EXPECT_TRUE(c.closed);
}

TEST_F(ConnectionTest, OptionsStarReadsAtMost4096BodyBytes) {
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n" + kText + "\r\n";
    // 4096 body bytes are read and the connection kept; 4097 or more draw a reply with Connection:
    // close, placed before Content-Length here.
    EXPECT_EQ(exchange("OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'b') +
                       kClosingRequest),
              reply + kClosingReply);
    bool closed = false;
    for (int length : {4097, 5000}) {
        EXPECT_EQ(exchange("OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
                               std::string(size_t(length), 'b'),
                           &closed),
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: D\r\n" + kText + "\r\n")
            << length;
        EXPECT_TRUE(closed) << length;
    }
    // Chunk framing is not payload: 4,096 bytes in two chunks still fit.
    const std::string half(2048, 'b');
    // Two chunks of 800 hex, 2048 bytes each, total exactly the 4096 allowed.
    EXPECT_EQ(exchange("OPTIONS * HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + half +
                       "\r\n800\r\n" + half + "\r\n0\r\n\r\n" + kClosingRequest),
              reply + kClosingReply);
}

TEST_F(ConnectionTest, OptionsStarInvitesAnAnnouncedBody) {
    Client c(server_.port());
    c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    // Unlike the POST above, OPTIONS * sends 100 Continue before the body arrives.
    EXPECT_EQ(c.read(std::chrono::milliseconds(500)), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("abc" + kClosingRequest);
    EXPECT_EQ(withoutDates(c.read()),
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n" + kText + "\r\n" + kClosingReply);
}

TEST_F(ConnectionTest, TooLongHeadGets431) {
    Client c(server_.port());
    // A head longer than the server reads; the reply is raw and the connection closed.
    std::string head = "GET /x HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(1052672, 'a') + "\r\n\r\n";
    c.send(head);
    std::string reply = c.read();
    EXPECT_EQ(reply,
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n431 Request Header Fields Too Large");
    EXPECT_TRUE(c.closed);
}

TEST_F(ConnectionTest, IdleAndHalfSentConnectionsStayOpen) {
    Client idle(server_.port());
    Client half(server_.port());
    const std::string_view request = kClosingRequest;
    const std::string_view start = request.substr(0, request.find("TP/1.1"));  // "GET /body/1 HT"
    half.send(start);
    // Another connection is served meanwhile.
    EXPECT_EQ(exchange(kClosingRequest), kClosingReply);
    // Both are still open: each answers the request it gets now.
    idle.send(request);
    half.send(request.substr(start.size()));
    EXPECT_EQ(withoutDates(idle.read()), kClosingReply);
    // Each gets its own reply, so neither the idle wait nor the partial line cost the connection.
    EXPECT_EQ(withoutDates(half.read()), kClosingReply);
}

TEST_F(ConnectionTest, ConnectionWaitingAcrossIdleSweepsIsServedAsBefore) {
    Client c(server_.port());
    Client ending(server_.port());
    // Each wait is long enough for the idle sweep to cancel the waiting read
    // (it does after one to two seconds): once between requests, once after
    // a request line that was read whole.
    const auto sweptOnce = std::chrono::milliseconds(2500);
    // Line ends before the next request are skipped after a POST only, as
    // without the wait.
    struct LineEndsAfter {
        std::string first;
        std::string reply;
    };
    const std::string one = "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 1\r\n" + kText + "\r\na";
    const LineEndsAfter lineEnds[] = {
        {"POST /body/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi", one + kClosingReply},
        {"GET /body/1 HTTP/1.1\r\nHost: x\r\n\r\n",
         one + "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
               "400 Bad Request"},
    };
    // Each waiting connection sends only its first request now, so the sweep finds it between
    // requests.
    std::vector<std::unique_ptr<Client>> waiting;
    for (const LineEndsAfter& l : lineEnds) {
        waiting.push_back(std::make_unique<Client>(server_.port()));
        waiting.back()->send(l.first);
    }
    // c's first request is answered at once; its reply is read only at the end, together with the
    // second.
    c.send("GET /body/1 HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(sweptOnce);
    for (size_t i = 0; i < std::size(lineEnds); ++i) {
        // The line ends come after the wait, so the POST case must still skip them and the GET
        // case still reject them.
        waiting[i]->send("\r\n" + kClosingRequest);
        EXPECT_EQ(withoutDates(waiting[i]->read()), lineEnds[i].reply) << lineEnds[i].first;
        EXPECT_TRUE(waiting[i]->closed);
    }
    // The end of the input is seen as before: the server closes too.
    ending.shutdownSend();
    EXPECT_EQ(ending.read(), "");
    EXPECT_TRUE(ending.closed);
    // The second request's head is split across the wait; both replies then arrive in order, the
    // second closing.
    c.send("GET /body/2 HTTP/1.1\r\n");
    std::this_thread::sleep_for(sweptOnce);
    c.send("Host: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(withoutDates(c.read()), "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 1\r\n" + kText + "\r\na" +
                                          "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2\r\n" + kText +
                                          "Connection: close\r\n\r\naa");
    EXPECT_TRUE(c.closed);
}

TEST_F(ConnectionTest, FailingHandlerLogsAndClosesWithoutReply) {
    // Captures standard error so the log line the failing handler causes can be searched.
    const StderrCapture log;
    initLogger();
    bool closed = false;
    std::string reply = exchange("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", &closed);
    const std::string lines = log.text();
    // The "partial" body written before the throw never reaches the client: no bytes arrive before
    // the close.
    EXPECT_EQ(reply, "");
    EXPECT_TRUE(closed);
    // The line names the client's address and ends with the exception's message.
    EXPECT_NE(lines.find("http: panic serving 127.0.0.1:"), std::string::npos) << lines;
    EXPECT_NE(lines.find(": boom\n"), std::string::npos) << lines;
}

// Out of memory is no failure of one handler: the process ends, with one
// line and no panic.
TEST_F(ConnectionTest, HandlerOutOfMemoryEndsTheProcess) {
    // The threadsafe style re-runs the binary for this death test, so the child sets up its own
    // fixture and server.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            initLogger();
            exchange("GET /bad_alloc HTTP/1.1\r\nHost: x\r\n\r\n");
        },
        ::testing::ExitedWithCode(2), "^fatal error: out of memory\n$");
}

}  // namespace
