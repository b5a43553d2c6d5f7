// The HTTP/2 connection driver against a scripted server over an in-memory
// stream: the connection lives on its home thread, requests are sent and
// bodies read from another thread, as a relay does.
#include "client/http2_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "../h2/frame_bytes.h"
#include "base/byte_reader.h"
#include "client_thread.h"
#include "h2/frames.h"
#include "h2/hpack_encoder.h"
#include "memory_stream.h"

namespace client {
namespace {

using h2_test::frame;
using h2_test::unhex;

const std::string address = "h:443";

// A header block that needs no table: each field a literal without
// indexing, with a new name.
std::string headers(uint32_t stream, uint8_t flags, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string block;
    for (const auto& [name, value] : fields) {
        block += '\0';
        h2::writeHpackString(name, block);
        h2::writeHpackString(value, block);
    }
    return frame(1, flags | h2::flags::endHeaders, stream, block);
}

std::string ok(uint32_t stream, uint8_t flags = 0) { return headers(stream, flags, {{":status", "200"}}); }
std::string data(uint32_t stream, uint8_t flags, const std::string& bytes) { return frame(0, flags, stream, bytes); }
const std::string settings = frame(4, 0, 0, "");
const uint8_t endStream = h2::flags::endStream;

// The frames the client wrote after the preface, one short text each.
std::string describe(std::string_view bytes) {
    bytes.remove_prefix(std::min(bytes.size(), h2::kClientPreface.size()));
    std::string out;
    while (bytes.size() >= h2::kFrameHeaderSize) {
        const h2::FrameHeader h = h2::readFrameHeader(bytes);
        ByteReader r(bytes.substr(h2::kFrameHeaderSize, h.length));
        bytes.remove_prefix(std::min(bytes.size(), h2::kFrameHeaderSize + h.length));
        std::string text = h2::frameTypeName(h.type) + " " + std::to_string(h.stream);
        switch (h2::FrameType(h.type)) {
        case h2::FrameType::settings: text += h.has(h2::flags::ack) ? " ack" : ""; break;
        case h2::FrameType::windowUpdate: text += " +" + std::to_string(r.u32()); break;
        case h2::FrameType::rstStream: text += " " + h2::errorCodeName(r.u32()); break;
        case h2::FrameType::goAway: {
            const uint32_t last = r.u32();
            text += " last=" + std::to_string(last) + " " + h2::errorCodeName(r.u32());
            break;
        }
        default: break;
        }
        out += (out.empty() ? "" : ", ") + text;
    }
    return out;
}

const std::string opening = "SETTINGS 0, WINDOW_UPDATE 0 +1073741824";

// Whether a send failed for good or may go again at once.
std::string failureText(const ExchangeFailure& f) {
    return (f.disposition == Disposition::againNow ? "again: " : "final: ") + f.error.text;
}

// The body read whole on the caller's thread: "200 body", or "read: " and
// the failure.
asio::awaitable<std::string> readWhole(Answer& answer) {
    std::string body;
    for (;;) {
        Result<bool> ended = co_await answer.body->read(body);
        if (!ended) co_return "read: " + ended.error().text;
        if (*ended) co_return std::to_string(answer.head.status) + " " + body;
    }
}

// The body read whole, or the failure, as readWhole and failureText tell.
asio::awaitable<std::string> outcomeText(ExchangeOutcome& outcome) {
    if (auto* failed = std::get_if<ExchangeFailure>(&outcome)) co_return failureText(*failed);
    std::string whole = co_await readWhole(std::get<Answer>(outcome));
    co_return whole;
}

// One connection on its home thread, joined to its pool unless told not
// to, with a relay thread that sends requests on it; the test plays the
// server.
class Connection {
public:
    explicit Connection(std::chrono::steady_clock::duration idleFor = std::chrono::seconds(90), bool joins = true) {
        conn = home.run<std::shared_ptr<Http2Connection>>([&]() -> asio::awaitable<std::shared_ptr<Http2Connection>> {
            co_return Http2Connection::open(address, std::make_unique<MemoryStream>(wire), pool, idleFor);
        });
        if (joins) conn->spare();
    }
    ~Connection() {
        relay.stop();
        home.stop();
    }

    // Sends a request on a stream reserved in the pool, from the relay.
    std::future<ExchangeOutcome> send(std::string target) {
        return start<ExchangeOutcome>([this, target]() -> asio::awaitable<ExchangeOutcome> {
            std::shared_ptr<SharedConnection> reserved = pool.find(address);
            if (!reserved) co_return ExchangeFailure{failure("no room in the pool")};
            ExchangeOutcome outcome = co_await conn->send(request(target));
            co_return outcome;
        });
    }
    // Sends and reads the body whole, from the relay, as readWhole and
    // failureText tell.
    std::future<std::string> fetch(std::string target) {
        return start<std::string>([this, target]() -> asio::awaitable<std::string> {
            if (!pool.find(address)) co_return "no room in the pool";
            ExchangeOutcome outcome = co_await conn->send(request(target));
            std::string text = co_await outcomeText(outcome);
            co_return text;
        });
    }
    // The same for the request the connection was dialled for, which
    // reserves nothing in the pool.
    std::future<std::string> fetchDialledFor(std::string target, Http2Connection::Claim claim) {
        return start<std::string>([this, target, claim]() -> asio::awaitable<std::string> {
            ExchangeOutcome outcome = co_await conn->sendDialledFor(request(target), claim);
            std::string text = co_await outcomeText(outcome);
            co_return text;
        });
    }
    std::string readOn(Answer& answer) {
        return relay.run<std::string>([&]() -> asio::awaitable<std::string> {
            std::string whole = co_await readWhole(answer);
            co_return whole;
        });
    }

    void serve(const std::string& bytes) {
        onHome([&] { wire->send(bytes); });
    }
    void serverEnds() {
        onHome([&] { wire->end(); });
    }
    std::string frames() {
        return home.run<std::string>([&]() -> asio::awaitable<std::string> { co_return describe(wire->written); });
    }
    bool closed() {
        return home.run<bool>([&]() -> asio::awaitable<bool> { co_return wire->closed; });
    }
    // Polls `holds` on home until it holds, a bounded number of turns; each
    // turn lets the home run what it has queued.
    bool eventually(const std::function<bool()>& holds) {
        for (int turn = 0; turn < 10000; ++turn)
            if (home.run<bool>([&]() -> asio::awaitable<bool> { co_return holds(); })) return true;
        return false;
    }
    bool wrote(const std::string& frame) {
        return eventually([&] { return describe(wire->written).find(frame) != std::string::npos; });
    }

    ClientThread home, relay;
    Http2Pool pool;
    std::shared_ptr<Wire> wire = std::make_shared<Wire>(home.executor());
    std::shared_ptr<Http2Connection> conn;

private:
    static http::ClientRequest request(const std::string& target) {
        return {.scheme = "https", .authority = "h", .target = target};
    }
    template <class T, class Task>
    std::future<T> start(Task task) {
        auto promise = std::make_shared<std::promise<T>>();
        asio::co_spawn(relay.executor(), std::move(task), [promise](std::exception_ptr e, T value) {
            if (e) promise->set_exception(e);
            else promise->set_value(std::move(value));
        });
        return promise->get_future();
    }
    void onHome(const std::function<void()>& act) {
        home.run<int>([&]() -> asio::awaitable<int> {
            act();
            co_return 0;
        });
    }
};

// A request's answer and body on its stream; the server's SETTINGS is
// acknowledged; the connection stays in the pool with its room.
TEST(Http2Connection, AnswerAndBodyOnTheirStream) {
    Connection c;
    std::future<std::string> a = c.fetch("/api/a");
    ASSERT_TRUE(c.wrote("HEADERS 1"));
    c.serve(settings + headers(1, 0, {{":status", "200"}, {"content-type", "text/plain"}}) + data(1, 0, "hel") +
            data(1, endStream, "lo"));
    EXPECT_EQ(a.get(), "200 hello");
    EXPECT_EQ(c.frames(), opening + ", HEADERS 1, SETTINGS 0 ack");
    EXPECT_EQ(c.pool.size(), 1u);
    EXPECT_TRUE(c.eventually([&] { return c.conn->slots().room() == 999 && c.conn->slots().reserved() == 0; }));
    EXPECT_FALSE(c.closed());
}

// Two requests at once go out as streams 1 and 3, each whole; their
// answers come interleaved and each body gets its own bytes.
TEST(Http2Connection, TwoStreamsShareTheConnection) {
    Connection c;
    std::future<std::string> a = c.fetch("/api/a");
    ASSERT_TRUE(c.wrote("HEADERS 1"));
    std::future<std::string> b = c.fetch("/api/b");
    ASSERT_TRUE(c.wrote("HEADERS 3"));
    c.serve(settings + ok(3) + data(3, 0, "bee ") + ok(1) + data(1, 0, "ay") + data(3, endStream, "body") +
            data(1, endStream, ""));
    EXPECT_EQ(a.get(), "200 ay");
    EXPECT_EQ(b.get(), "200 bee body");
    EXPECT_EQ(c.frames(), opening + ", HEADERS 1, HEADERS 3, SETTINGS 0 ack");
}

// A body dropped before its end cancels its stream; the connection goes on
// carrying the next request.
TEST(Http2Connection, DroppedBodyCancelsOnlyItsStream) {
    Connection c;
    std::future<ExchangeOutcome> a = c.send("/api/a");
    ASSERT_TRUE(c.wrote("HEADERS 1"));
    c.serve(settings + ok(1) + data(1, 0, "part"));
    ExchangeOutcome outcome = a.get();
    ASSERT_TRUE(std::holds_alternative<Answer>(outcome));
    std::get<Answer>(outcome).body.reset();
    ASSERT_TRUE(c.wrote("RST_STREAM 1 CANCEL"));
    std::future<std::string> b = c.fetch("/api/b");
    ASSERT_TRUE(c.wrote("HEADERS 3"));
    c.serve(data(1, endStream, "late") + ok(3, endStream));
    EXPECT_EQ(b.get(), "200 ");
    EXPECT_EQ(c.frames(), opening + ", HEADERS 1, SETTINGS 0 ack, RST_STREAM 1 CANCEL, HEADERS 3");
    EXPECT_EQ(c.pool.size(), 1u);
}

// The body's bytes are reported as read, which tops its window up.
TEST(Http2Connection, ReadingTheBodyTopsItsWindowUp) {
    Connection c;
    std::future<ExchangeOutcome> a = c.send("/api/a");
    ASSERT_TRUE(c.wrote("HEADERS 1"));
    c.serve(settings + ok(1));
    ExchangeOutcome outcome = a.get();
    ASSERT_TRUE(std::holds_alternative<Answer>(outcome));
    Answer& answer = std::get<Answer>(outcome);
    EXPECT_EQ(answer.body->readsBestOn(), std::nullopt) << "decoding stays on the reader's thread";
    c.serve(data(1, 0, std::string(5000, 'x')));
    const std::string piece = c.relay.run<std::string>([&]() -> asio::awaitable<std::string> {
        std::string out;
        Result<bool> ended = co_await answer.body->read(out);
        co_return ended && !*ended ? out : "no piece";
    });
    EXPECT_EQ(piece, std::string(5000, 'x'));
    EXPECT_TRUE(c.wrote("WINDOW_UPDATE 1 +5000"));
    c.serve(data(1, endStream, "y"));
    EXPECT_EQ(c.readOn(answer), "200 y");
}

// A body over by the time its head is handed out comes whole in one read,
// with its end.
TEST(Http2Connection, BodyOverWithItsHeadComesInOneRead) {
    Connection c;
    std::future<ExchangeOutcome> a = c.send("/api/a");
    ASSERT_TRUE(c.wrote("HEADERS 1"));
    c.serve(settings + ok(1) + data(1, 0, "hel") + data(1, endStream, "lo"));
    ExchangeOutcome outcome = a.get();
    ASSERT_TRUE(std::holds_alternative<Answer>(outcome));
    Answer& answer = std::get<Answer>(outcome);
    const std::string first = c.relay.run<std::string>([&]() -> asio::awaitable<std::string> {
        std::string out;
        Result<bool> ended = co_await answer.body->read(out);
        co_return ended&&* ended ? out : "not whole";
    });
    EXPECT_EQ(first, "hello");
    EXPECT_EQ(c.readOn(answer), "200 ");
}

struct FailureCase {
    const char* name;
    std::string server;  // after its SETTINGS
    bool ends;           // the server closes after it
    std::string outcome;
    std::string lastFrame;  // the client's last frame
    bool staysPooled;
};

// How a request fails, what the client writes last, and whether the
// connection stays: a stream's failure leaves it, a connection's ends it.
TEST(Http2Connection, Failures) {
    const std::string goAwayAfter1 = frame(7, 0, 0, unhex("00000001 00000000") + "bye");
    const FailureCase cases[] = {
        {"reset before the head", frame(3, 0, 1, unhex("00000002")), false,
         "final: stream error: stream ID 1; INTERNAL_ERROR", "SETTINGS 0 ack", true},
        {"reset in the body", ok(1) + data(1, 0, "ab") + frame(3, 0, 1, unhex("00000001")), false,
         "read: stream error: stream ID 1; PROTOCOL_ERROR", "SETTINGS 0 ack", true},
        {"no status", headers(1, 0, {{"content-type", "text/plain"}}), false, "final: missing status pseudo header",
         "RST_STREAM 1 PROTOCOL_ERROR", true},
        {"server closes", "", true, "final: unexpected EOF", "SETTINGS 0 ack", false},
        {"server closes in the body", ok(1) + data(1, 0, "ab"), true, "read: unexpected EOF", "SETTINGS 0 ack", false},
        {"closes after GOAWAY", goAwayAfter1, true,
         "final: http2: server sent GOAWAY and closed the connection; LastStreamID=1, ErrCode=NO_ERROR, "
         "debug=\"bye\"",
         "SETTINGS 0 ack", false},
        {"GOAWAY before the stream", frame(7, 0, 0, unhex("00000000 00000000")), false,
         "again: http2: server sent GOAWAY before processing stream 1", "SETTINGS 0 ack", false},
        {"PUSH_PROMISE", frame(5, 4, 1, unhex("00000002")), false,
         "final: connection error: PROTOCOL_ERROR: PUSH_PROMISE with push disabled", "GOAWAY 0 last=0 PROTOCOL_ERROR",
         false},
    };
    for (const FailureCase& f : cases) {
        Connection c;
        std::future<std::string> a = c.fetch("/api/a");
        ASSERT_TRUE(c.wrote("HEADERS 1")) << f.name;
        c.serve(settings + f.server);
        if (f.ends) c.serverEnds();
        EXPECT_EQ(a.get(), f.outcome) << f.name;
        EXPECT_EQ(c.pool.size(), f.staysPooled ? 1u : 0u) << f.name;
        EXPECT_TRUE(c.eventually([&] { return c.wire->closed != f.staysPooled; })) << f.name;
        const std::string frames = c.frames();
        EXPECT_EQ(frames.substr(frames.rfind(", ") + 2), f.lastFrame) << f.name;
    }
}

// A GOAWAY takes the connection out of the pool; the stream it has
// processed still gets its answer, and then the connection closes, without
// a GOAWAY of its own.
TEST(Http2Connection, GoAwayLetsProcessedStreamsFinish) {
    Connection c;
    std::future<std::string> a = c.fetch("/api/a");
    ASSERT_TRUE(c.wrote("HEADERS 1"));
    c.serve(settings + frame(7, 0, 0, unhex("00000001 00000000")));
    ASSERT_TRUE(c.eventually([&] { return c.pool.size() == 0; }));
    EXPECT_EQ(c.pool.find(address), nullptr);
    EXPECT_FALSE(c.closed());
    c.serve(ok(1) + data(1, endStream, "done"));
    EXPECT_EQ(a.get(), "200 done");
    EXPECT_TRUE(c.eventually([&] { return c.wire->closed; }));
    EXPECT_EQ(c.frames(), opening + ", HEADERS 1, SETTINGS 0 ack");
}

// Room is as the server's SETTINGS_MAX_CONCURRENT_STREAMS says: with 2,
// one stream at a time; the pool finds no room while it is open, and a
// request that reaches the home without room goes back to be sent again.
TEST(Http2Connection, NoRoomSendsTheRequestBack) {
    Connection c;
    c.serve(frame(4, 0, 0, unhex("0003 00000002")));
    ASSERT_TRUE(c.eventually([&] { return c.conn->slots().room() == 1; }));
    std::future<std::string> a = c.fetch("/api/a");
    ASSERT_TRUE(c.wrote("HEADERS 1"));
    EXPECT_EQ(c.pool.find(address), nullptr);
    const http::ClientRequest b{.scheme = "https", .authority = "h", .target = "/b"};
    const ExchangeOutcome unreserved = c.relay.run<ExchangeOutcome>([&]() -> asio::awaitable<ExchangeOutcome> {
        ExchangeOutcome outcome = co_await c.conn->send(b);
        co_return outcome;
    });
    ASSERT_TRUE(std::holds_alternative<ExchangeFailure>(unreserved));
    EXPECT_EQ(failureText(std::get<ExchangeFailure>(unreserved)), "again: http2: no room for another stream");
    c.serve(ok(1, endStream));
    EXPECT_EQ(a.get(), "200 ");
    EXPECT_TRUE(c.eventually([&] { return c.conn->slots().room() == 1; }));
}

struct DialledCase {
    const char* name;
    std::string server;  // processed before the request comes
    Http2Connection::Claim claim;
    bool answered;  // the request goes out, and is answered
    std::string outcome;
};

// The request a connection was dialled for may take the last stream the
// server allows, where the pool's rule finds no room: a server that allows
// one stream at a time is served. One that allows none fails it for good;
// after a GOAWAY it goes elsewhere. Then nothing more can use the
// connection, and it closes without a GOAWAY of its own.
TEST(Http2Connection, RequestItWasDialledFor) {
    using Claim = Http2Connection::Claim;
    const std::string limit1 = frame(4, 0, 0, unhex("0003 00000001"));
    const std::string limit0 = frame(4, 0, 0, unhex("0003 00000000"));
    const std::string goAway = settings + frame(7, 0, 0, unhex("00000000 00000000"));
    const DialledCase cases[] = {
        {"limit 1, pooled", limit1, Claim::dialled, true, "200 one"},
        {"limit 1, alone", limit1, Claim::dialledOnly, true, "200 one"},
        {"limit 0", limit0, Claim::dialled, false, "final: http2: server allows no concurrent streams"},
        {"gone away", goAway, Claim::dialled, false, "again: http2: no room for another stream"},
    };
    for (const DialledCase& f : cases) {
        SCOPED_TRACE(f.name);
        Connection c(std::chrono::seconds(90), f.claim == Claim::dialled);
        c.serve(f.server);
        ASSERT_TRUE(c.wrote("SETTINGS 0 ack"));
        EXPECT_EQ(c.pool.find(address), nullptr) << "no room by the pool's rule";
        std::future<std::string> a = c.fetchDialledFor("/one", f.claim);
        if (f.answered) {
            ASSERT_TRUE(c.wrote("HEADERS 1"));
            EXPECT_EQ(c.pool.find(address), nullptr);
            c.serve(ok(1) + data(1, endStream, "one"));
        }
        EXPECT_EQ(a.get(), f.outcome);
        EXPECT_TRUE(c.eventually([&] { return c.wire->closed; }));
        EXPECT_EQ(c.pool.size(), 0u);
        EXPECT_EQ(c.frames(), opening + ", SETTINGS 0 ack" + (f.answered ? ", HEADERS 1" : ""));
    }
}

// Without open streams for its idle time the connection closes, quietly,
// and leaves the pool.
TEST(Http2Connection, IdleConnectionClosesWithoutGoAway) {
    Connection c(std::chrono::steady_clock::duration::zero());
    EXPECT_TRUE(c.eventually([&] { return c.wire->closed; }));
    EXPECT_EQ(c.pool.size(), 0u);
    EXPECT_EQ(c.frames(), opening);
}

}  // namespace
}  // namespace client
