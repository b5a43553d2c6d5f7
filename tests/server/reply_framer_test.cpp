#include "server/reply_framer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace server {
namespace {

using http::BodyKind;
using Fields = std::vector<std::pair<std::string, std::string>>;

const std::string kOk = "HTTP/1.1 200 OK\r\n";
const std::string kDate = "Date: D\r\n";
const std::string kText = "Content-Type: text/plain; charset=utf-8\r\n";

// The parts of a request that the framer reads.
struct Req {
    const char* method = "GET";
    int major = 1;
    int minor = 1;
    const char* connection = nullptr;  // its "Connection" field, if any
};

http::Request makeRequest(const Req& r) {
    http::Request req;
    req.method = r.method;
    req.major = r.major;
    req.minor = r.minor;
    if (r.connection) req.header.add("Connection", r.connection);
    return req;
}

// Starts a reply to `req` (which must outlive it) and fixes its status;
// returns the diagnostic.
std::string fixReply(ReplyFramer& f, const http::Request& req, int status, const Fields& fields) {
    http::HeaderMap h;
    for (const auto& [name, value] : fields) h.add(name, value);
    f.start(req, false);
    return f.fixStatus(status, h);
}

// The handler's write as the driver makes it: refused, or counted.
bool handlerWrites(ReplyFramer& f, int64_t n) {
    if (!f.accept(n)) return false;
    f.wrote(n);
    return true;
}

// The body as the driver sends it: `piece` passed on, then the end.
std::string frameBody(const ReplyFramer& f, std::string_view piece) {
    std::string out;
    if (f.sendsBody() && !piece.empty()) {
        f.beginPiece(out, piece.size());
        out += piece;
        f.endPiece(out);
    }
    f.writeEnd(out);
    return out;
}

// One reply without a request body: the handler writes `first` and has
// returned or not when the head is produced.
struct HeadCase {
    const char* name;
    Req req;
    int status;
    Fields fields;
    std::string first;
    bool returned;
    std::string head;  // written with the date "D"
    std::string body;
    bool keep;
    std::string diagnostic = {};
};

TEST(ReplyFramer, ProducesHeads) {
    const std::string a2048(2048, 'a'), a2049(2049, 'a'), a3000(3000, 'a');
    const std::string len5 = kDate + "Content-Length: 5\r\n" + kText;
    const std::string hello5 = "5\r\nhello\r\n0\r\n\r\n";
    const Req head11{"HEAD"}, get10{"GET", 1, 0}, keepAlive10{"GET", 1, 0, "keep-alive"};
    // clang-format off
    const HeadCase cases[] = {
        {"computed length", {}, 200, {}, "hello", true, kOk + len5 + "\r\n", "hello", true},
        {"empty body gets length 0", {}, 200, {}, "", true, kOk + kDate + "Content-Length: 0\r\n" + kText + "\r\n",
         "", true},
        {"2048 bytes finished in the buffer", {}, 200, {}, a2048, true,
         kOk + kDate + "Content-Length: 2048\r\n" + kText + "\r\n", a2048, true},
        {"no length before the handler returned", {}, 200, {}, a2049, false,
         kOk + kDate + kText + "Transfer-Encoding: chunked\r\n\r\n", "801\r\n" + a2049 + "\r\n0\r\n\r\n", true},
        {"type detected from the first piece", {}, 200, {}, "<html><p>", false,
         kOk + kDate + "Content-Type: text/html; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n",
         "9\r\n<html><p>\r\n0\r\n\r\n", true},
        {"1.0 closes", get10, 200, {}, "hello", true, "HTTP/1.0 200 OK\r\n" + len5 + "\r\n", "hello", false},
        {"1.0 keep-alive", {"GET", 1, 0, "foo, Keep-Alive"}, 200, {}, "hello", true,
         "HTTP/1.0 200 OK\r\n" + len5 + "Connection: keep-alive\r\n\r\n", "hello", true},
        {"1.0 keep-alive without a length closes", keepAlive10, 200, {}, "hello", false,
         "HTTP/1.0 200 OK\r\n" + kDate + kText + "\r\n", "hello", false},
        {"1.0 keep-alive beside the handler's Connection", keepAlive10, 200, {{"Connection", "foo"}}, "hello", true,
         "HTTP/1.0 200 OK\r\nConnection: foo\r\n" + len5 + "\r\n", "hello", true},
        {"1.0 keep-alive for a status without body", keepAlive10, 304, {}, "", true,
         "HTTP/1.0 304 Not Modified\r\n" + kDate + "Connection: keep-alive\r\n\r\n", "", true},
        {"1.0 drops the handler's coding", keepAlive10, 200, {{"Transfer-Encoding", "chunked"}}, "hello", false,
         "HTTP/1.0 200 OK\r\n" + kDate + "\r\n", "hello", false},
        {"HEAD keeps the length of its body", head11, 200, {}, "hello", true, kOk + len5 + "\r\n", "", true},
        {"HEAD of a long body", head11, 200, {}, a3000, false, kOk + kDate + kText + "\r\n", "", true},
        {"HEAD without body bytes", head11, 200, {}, "", true, kOk + kDate + kText + "\r\n", "", true},
        {"1.0 HEAD keep-alive", {"HEAD", 1, 0, "keep-alive"}, 200, {}, a3000, false,
         "HTTP/1.0 200 OK\r\n" + kDate + kText + "Connection: keep-alive\r\n\r\n", "", true},
        // The body fields go before the length and its coding are weighed
        // against each other: no diagnostic.
        {"304 drops length, coding and type", {}, 304,
         {{"Content-Length", "100"}, {"Content-Type", "text/html"}, {"Transfer-Encoding", "chunked"}, {"Etag", "\"x\""}},
         "", true, "HTTP/1.1 304 Not Modified\r\nEtag: \"x\"\r\n" + kDate + "\r\n", "", true},
        {"204 keeps its type", {}, 204, {{"Content-Length", "0"}, {"Content-Type", "text/plain"}}, "", true,
         "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\n" + kDate + "\r\n", "", true},
        {"1xx drops the length", {}, 101, {{"Content-Length", "5"}, {"Upgrade", "x"}}, "", true,
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n" + kDate + "\r\n", "", true},
        {"request asks to close", {"GET", 1, 1, "foo, Close"}, 200, {}, "hello", true,
         kOk + len5 + "Connection: close\r\n\r\n", "hello", false},
        {"request's close replaces the handler's Connection", {"GET", 1, 1, "close"}, 200,
         {{"Connection", "keep-alive"}}, "hello", true, kOk + len5 + "Connection: close\r\n\r\n", "hello", false},
        {"handler's close token stays", {"GET", 1, 1, "close"}, 200, {{"Connection", "upgrade, close"}}, "hello",
         true, kOk + "Connection: upgrade, close\r\n" + len5 + "\r\n", "hello", false},
        {"handler closes", {}, 200, {{"Connection", "close"}}, "hello", true,
         kOk + "Connection: close\r\n" + len5 + "\r\n", "hello", false},
        {"only exactly close closes", {}, 200, {{"Connection", "Close"}}, "hello", true,
         kOk + "Connection: Close\r\n" + len5 + "\r\n", "hello", true},
        {"handler fields sorted, values in order",
         {},
         200,
         {{"X-B", "2"},
          {"Last-Modified", "L"},
          {"Content-Length", "5"},
          {"Accept-Ranges", "bytes"},
          {"X-B", "1"},
          {"Content-Type", "text/html"}},
         "hello",
         true,
         kOk + "Accept-Ranges: bytes\r\nContent-Length: 5\r\nContent-Type: text/html\r\nLast-Modified: L\r\n"
               "X-B: 2\r\nX-B: 1\r\n" + kDate + "\r\n",
         "hello",
         true},
        {"handler's Date", {}, 200, {{"Date", "H"}, {"Age", "1"}}, "hello", true,
         kOk + "Age: 1\r\nDate: H\r\nContent-Length: 5\r\n" + kText + "\r\n", "hello", true},
        {"added fields in their order", {"GET", 1, 1, "close"}, 200, {}, "hello", false,
         kOk + kDate + kText + "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n", hello5, false},
        {"invalid length dropped", {}, 200, {{"Content-Length", "5x"}}, "hello", true, kOk + len5 + "\r\n", "hello",
         true, "http: invalid Content-Length of \"5x\""},
        {"negative length dropped", {}, 200, {{"Content-Length", "-1\t"}}, "hello", false,
         kOk + kDate + kText + "Transfer-Encoding: chunked\r\n\r\n", hello5, true,
         "http: invalid Content-Length of \"-1\\t\""},
        {"identity is close-delimited", {}, 200, {{"Transfer-Encoding", "identity"}}, "hello", true,
         kOk + "Transfer-Encoding: identity\r\n" + kDate + "Connection: close\r\n\r\n", "hello", false},
        {"handler's Trailer", {}, 200, {{"Trailer", "X"}}, "hello", true,
         kOk + "Trailer: X\r\n" + kDate + kText + "Transfer-Encoding: chunked\r\n\r\n", hello5, true},
        {"handler's chunked", {}, 200, {{"Transfer-Encoding", "chunked"}}, "hello", true,
         kOk + kDate + "Transfer-Encoding: chunked\r\n\r\n", hello5, true},
        {"handler's other coding stays", {}, 200, {{"Transfer-Encoding", "gzip"}}, "hello", true,
         kOk + "Transfer-Encoding: gzip\r\n" + kDate + "Transfer-Encoding: chunked\r\n\r\n", hello5, true},
        {"length with chunked", {}, 200, {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, "hello", true,
         kOk + kDate + "Transfer-Encoding: chunked\r\n\r\n", hello5, true,
         "http: reply has both Transfer-Encoding \"chunked\" and Content-Length 5; the length is dropped"},
        {"length with identity", {}, 200, {{"Content-Length", "5"}, {"Transfer-Encoding", "identity"}}, "hello",
         true, kOk + "Content-Length: 5\r\n" + kDate + "\r\n", "hello", true},
        {"status without text", {}, 299, {}, "", true,
         "HTTP/1.1 299 status code 299\r\n" + kDate + "Content-Length: 0\r\n" + kText + "\r\n", "", true},
        {"line ends inside and white space around a value", {}, 200, {{"X-A", " \ta\r\nb\t\r\n"}}, "hello", true,
         kOk + "X-A: a  b\r\n" + len5 + "\r\n", "hello", true},
        {"1.5 answers as 1.1", {"GET", 1, 5}, 200, {}, "hello", true, kOk + len5 + "\r\n", "hello", true},
    };
    // clang-format on
    for (const HeadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const http::Request req = makeRequest(c.req);
        ReplyFramer f;
        std::string diagnostic = fixReply(f, req, c.status, c.fields);
        if (!c.first.empty()) {
            EXPECT_TRUE(handlerWrites(f, int64_t(c.first.size())));
        }
        EXPECT_FALSE(f.beginHead(c.first, c.returned, {}));
        std::string head;
        diagnostic += f.writeHead(head, "D");
        EXPECT_EQ(head, c.head);
        EXPECT_EQ(frameBody(f, c.first), c.body);
        EXPECT_EQ(f.keep(false), c.keep);
        EXPECT_EQ(diagnostic, c.diagnostic);
    }
}

BodyFacts lengthBody(int64_t declared, int64_t remaining) {
    return {BodyKind::length, declared, remaining, remaining == 0, false};
}

BodyFacts watchedBody(int64_t declared) { return {BodyKind::length, declared, declared, false, true}; }

BodyFacts chunkedBody() { return {BodyKind::chunked, -1, 0, false, false}; }

// A request body left unread by a handler that returned "hello". The driver
// drains when asked, which goes as given: nullopt says it must not be asked.
struct UnreadCase {
    const char* name;
    Req req;
    const char* handlerConnection;
    BodyFacts atHead;
    std::optional<Drained> headDrain;
    BodyFacts atEnd;
    std::optional<Drained> endDrain;
    std::string connection;  // the head's "Connection" lines
    bool lingers;
    bool keep;
};

// The head's lines that begin with `name`.
std::string linesOf(const std::string& head, std::string_view name) {
    std::string out;
    for (size_t at = 0, end; (end = head.find("\r\n", at)) != std::string::npos; at = end + 2)
        if (head.compare(at, name.size(), name) == 0) out += head.substr(at, end + 2 - at);
    return out;
}

void runUnread(std::span<const UnreadCase> cases) {
    for (const UnreadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const http::Request req = makeRequest(c.req);
        ReplyFramer f;
        Fields fields;
        if (c.handlerConnection) fields.emplace_back("Connection", c.handlerConnection);
        fixReply(f, req, 200, fields);
        handlerWrites(f, 5);
        EXPECT_EQ(f.beginHead("hello", true, c.atHead), c.headDrain.has_value());
        if (c.headDrain) f.bodyDrained(*c.headDrain);
        std::string head;
        f.writeHead(head, "D");
        EXPECT_EQ(linesOf(head, "Connection: "), c.connection);
        EXPECT_EQ(f.closeBody(c.atEnd), c.endDrain.has_value());
        if (c.endDrain) f.bodyClosed(*c.endDrain);
        EXPECT_EQ(f.lingers(), c.lingers);
        EXPECT_EQ(f.keep(false), c.keep);
    }
}

constexpr int64_t limit = ReplyFramer::unreadBodyLimit;
constexpr Req post11{"POST"};
constexpr Drained complete = Drained::complete, limitReached = Drained::limitReached, failed = Drained::failed;
const std::string kClose = "Connection: close\r\n";
const BodyFacts noBody{};

TEST(ReplyFramer, DealsWithUnreadBodies) {
    const BodyFacts big = lengthBody(300000, 300000);
    const BodyFacts small = lengthBody(1000, 1000);
    // clang-format off
    const UnreadCase cases[] = {
        {"no body", post11, nullptr, noBody, {}, noBody, {}, "", false, true},
        {"read to its end", post11, nullptr, lengthBody(1000, 0), {}, lengthBody(1000, 0), {}, "", false, true},
        {"small body drained", post11, nullptr, small, complete, lengthBody(1000, 0), {}, "", false, true},
        {"just under the limit drained", post11, nullptr, lengthBody(limit - 1, limit - 1), complete,
         lengthBody(limit - 1, 0), {}, "", false, true},
        // Too big at the head; the end still drains what is within its budget.
        {"at the limit is too big", post11, nullptr, lengthBody(limit, limit), {}, lengthBody(limit, limit), complete,
         kClose, true, false},
        {"too big replaces the handler's Connection", post11, "Upgrade, close", big, {}, big, {}, kClose, true, false},
        {"too big closes 1.0 keep-alive", {"POST", 1, 0, "keep-alive"}, nullptr, big, {}, big, {}, kClose, true, false},
        {"chunked body past the budget", post11, nullptr, chunkedBody(), limitReached, chunkedBody(), limitReached,
         kClose, true, false},
        {"draining fails", post11, nullptr, small, failed, lengthBody(1000, 600), failed, kClose, false, false},
        // A 1.0 keep-alive reply that turns out to close does not promise
        // keep-alive.
        {"1.0 keep-alive, draining fails", {"POST", 1, 0, "keep-alive"}, nullptr, small, failed,
         lengthBody(1000, 600), failed, "", false, false},
        {"100-continue body not read", post11, nullptr, watchedBody(1000), {}, watchedBody(1000), complete, kClose,
         false, false},
        // A request that asked to close gets nothing read, not even a
        // body too big to be read.
        {"request asks to close", {"POST", 1, 1, "close"}, nullptr, big, {}, big, {}, kClose, false, false},
        {"1.0 without keep-alive", {"POST", 1, 0}, nullptr, big, {}, big, {}, "", false, false},
        {"request asks to close, chunked body drained", {"POST", 1, 1, "close"}, nullptr, chunkedBody(), {},
         chunkedBody(), complete, kClose, false, false},
        {"1.0 keep-alive, handler closes, body drained at the end", {"POST", 1, 0, "keep-alive"}, "close", small, {},
         small, complete, kClose, false, false},
        {"handler closes, small body drained at the end", post11, "close", small, {}, small, complete, kClose, false,
         false},
        {"handler closes, large body given up early", post11, "close", big, {}, big, {}, kClose, true, false},
        {"handler closes, chunked body given up early", post11, "close", chunkedBody(), {}, chunkedBody(),
         limitReached, kClose, true, false},
    };
    // clang-format on
    runUnread(cases);
}

// The handler's writes against its declared length, then the socket.
struct WritesCase {
    const char* name;
    const char* method;
    int status;
    const char* contentLength;  // the handler's, if any
    std::vector<int64_t> writes;
    std::vector<bool> accepted;
    bool writeFailed;
    bool keep;
};

TEST(ReplyFramer, KeepsOnlyCompleteReplies) {
    const WritesCase cases[] = {
        {"writes add up to the length", "GET", 200, "5", {2, 3}, {true, true}, false, true},
        {"short of its length", "GET", 200, "5", {2}, {true}, false, false},
        // Were the refused byte not counted, the 5 would match.
        {"a write past the length is refused and counted", "GET", 200, "5", {5, 1}, {true, false}, false, false},
        {"no length", "GET", 200, nullptr, {3000, 3000}, {true, true}, false, true},
        {"HEAD short of its length", "HEAD", 200, "5", {2}, {true}, false, true},
        {"status without body refuses bytes", "GET", 204, nullptr, {1}, {false}, false, true},
        {"a socket write failed", "GET", 200, "5", {5}, {true}, true, false},
    };
    for (const WritesCase& c : cases) {
        SCOPED_TRACE(c.name);
        const http::Request req = makeRequest({c.method});
        ReplyFramer f;
        Fields fields;
        if (c.contentLength) fields.emplace_back("Content-Length", c.contentLength);
        fixReply(f, req, c.status, fields);
        std::vector<bool> accepted;
        for (int64_t n : c.writes) accepted.push_back(handlerWrites(f, n));
        EXPECT_EQ(accepted, c.accepted);
        f.beginHead({}, false, {});
        std::string head;
        f.writeHead(head, "D");
        EXPECT_EQ(f.keep(c.writeFailed), c.keep);
    }
}

}  // namespace
}  // namespace server
