#include "client/connection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/http1_body.h"
#include "client_thread.h"
#include "fake_stream.h"

namespace client {
namespace {

const http::ClientRequest request{.scheme = "http", .authority = "h", .target = "/"};

// A connection on the test's client thread over a fake stream that gives
// `pieces`, and the body of the answer to one request on it.
class OneAnswer {
public:
    explicit OneAnswer(std::vector<std::string> pieces) {
        record->pieces.assign(pieces.begin(), pieces.end());
        conn =
            std::make_shared<Http1Connection>(ConnectionKey{"", "http", "h:80"},
                                              std::make_unique<FakeStream>(home.executor(), record), pool, ProxyForm{});
        body = home.run<std::unique_ptr<IncomingBody>>([this]() -> asio::awaitable<std::unique_ptr<IncomingBody>> {
            ExchangeOutcome outcome = co_await conn->send(request);
            co_return std::move(std::get<Answer>(outcome).body);
        });
    }
    ~OneAnswer() {
        // The idle watch's callback holds the connection.
        home.run<int>([this]() -> asio::awaitable<int> {
            record->readable = nullptr;
            co_return 0;
        });
        home.stop();
    }

    // Reads on the client thread until the body has ended, then once more.
    std::string readPastTheEnd() {
        return home.run<std::string>([this]() -> asio::awaitable<std::string> {
            std::string out;
            for (;;) {
                Result<bool> ended = co_await body->read(out);
                if (!ended) co_return "failed: " + ended.error().text;
                if (*ended) break;
            }
            const size_t size = out.size();
            Result<bool> again = co_await body->read(out);
            // clang-format off
            co_return again && *again && out.size() == size ? out : "read again gave more";
            // clang-format on
        });
    }

    std::thread::id homeThread() {
        return home.run<std::thread::id>(
            []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); });
    }

    ClientThread home;
    IdlePool pool;
    std::shared_ptr<StreamRecord> record = std::make_shared<StreamRecord>();
    std::shared_ptr<Http1Connection> conn;
    std::unique_ptr<IncomingBody> body;
};

// Once the body has ended, every further read says so again and gives
// nothing, for a body that came whole with its head and for one read from
// its connection.
TEST(Http1Body, ReadAfterTheEndEndsAgain) {
    const std::vector<std::vector<std::string>> answers = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhelloworld"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", "world"},
    };
    for (const std::vector<std::string>& pieces : answers) {
        OneAnswer one(pieces);
        one.conn.reset();
        EXPECT_EQ(one.readPastTheEnd(), "helloworld") << pieces.size() << " pieces";
        EXPECT_EQ(one.pool.idleCount(), 1u);
    }
}

// A body dropped before its end, on another thread than its connection's
// home: the connection is closed, and closed on its home.
TEST(Http1Body, DroppedBeforeItsEndClosesItsConnectionOnItsHome) {
    OneAnswer one({"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello"});
    one.conn.reset();
    ASSERT_NE(one.body->readsBestOn(), std::nullopt);
    one.body.reset();
    const std::thread::id home = one.homeThread();  // after the close went there
    ASSERT_TRUE(one.record->closedOn.has_value());
    EXPECT_EQ(*one.record->closedOn, home);
    EXPECT_NE(home, std::this_thread::get_id());
    EXPECT_EQ(one.pool.idleCount(), 0u);
}

// Bytes on a connection idle in the pool close it on its home, with the
// pool and the watch no longer holding it; the connection is let go once
// its task has closed it.
TEST(Http1Connection, ClosedWhenBytesArriveWhileIdle) {
    OneAnswer one({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"});
    const std::weak_ptr<Http1Connection> conn = one.conn;
    one.conn.reset();
    ASSERT_EQ(one.readPastTheEnd(), "hello");
    ASSERT_EQ(one.pool.idleCount(), 1u);
    one.home.run<int>([&]() -> asio::awaitable<int> {
        one.record->pieces.push_back("junk");
        std::function<void()> arrived = std::move(one.record->readable);
        one.record->readable = nullptr;
        arrived();
        co_return 0;
    });
    EXPECT_EQ(one.pool.idleCount(), 0u);
    EXPECT_EQ(one.homeThread(), *one.record->closedOn);
    EXPECT_TRUE(conn.expired());
}

}  // namespace
}  // namespace client
