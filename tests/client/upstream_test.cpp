#include "client/upstream.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <zlib.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "log/log.h"
#include "net/dialer.h"

#include "../stderr_capture.h"
#include "client_thread.h"

namespace client {
namespace {

using asio::ip::tcp;

// A scripted HTTP/1.1 server on a loopback port: each request's head is
// recorded and answered with the reply its path names.
class ScriptedServer {
public:
    using Reply = std::function<std::string(const std::string& path)>;

    explicit ScriptedServer(Reply reply)
        : reply_(std::move(reply)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        // A small window and small segments, so that the client's send buffer
        // stays small too and a long request waits in the client's write.
        acceptor_.set_option(asio::socket_base::receive_buffer_size(4096));
        const int segment = 536;
        ::setsockopt(acceptor_.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ScriptedServer() {
        io_.stop();
        thread_.join();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    int connections() const { return connections_; }
    // Connections that the client closed.
    int closedByClient() const { return closedByClient_; }
    // Lets out what waits for the test on the requests received so far, not
    // on later ones: "late", behind its answer, on the connection that asked
    // for "/late" (lateSent() counts it once it has gone), the answer to
    // "/hold", and the bytes without end that follow the answer to
    // "/endless" until the client closes.
    void proceed() {
        asio::post(io_, [this] {
            released_ = received_;
            proceed_.cancel();
        });
    }
    int lateSent() const { return lateSent_; }
    std::vector<std::string> heads() {
        std::lock_guard guard(lock_);
        return heads_;
    }

private:
    asio::awaitable<void> accept() {
        for (;;) {
            tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
            ++connections_;
            asio::co_spawn(io_, serve(std::move(s)), asio::detached);
        }
    }

    // A request to "/reset..." is not read: the connection is reset under
    // the client's write.
    static asio::awaitable<bool> resetsUnread(tcp::socket& s) {
        co_await s.async_wait(tcp::socket::wait_read, asio::use_awaitable);
        char start[10];
        const size_t n = s.receive(asio::buffer(start), tcp::socket::message_peek);
        if (std::string_view(start, n) != "GET /reset") co_return false;
        s.set_option(asio::socket_base::linger(true, 0));
        s.close();
        co_return true;
    }

    // Until proceed() is called after the request numbered `request` came.
    asio::awaitable<void> awaitProceed(size_t request) {
        while (request >= released_) {
            auto [cancelled] = co_await proceed_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            (void)cancelled;
        }
    }

    asio::awaitable<void> sendForever(tcp::socket& s, size_t request) {
        co_await awaitProceed(request);
        const std::string block(65536, 'e');
        for (;;) co_await asio::async_write(s, asio::buffer(block), asio::use_awaitable);
    }

    asio::awaitable<void> serve(tcp::socket s) {
        std::string buffer;
        try {
            for (;;) {
                if (buffer.empty()) {
                    const bool reset = co_await resetsUnread(s);
                    if (reset) co_return;
                }
                const size_t n =
                    co_await asio::async_read_until(s, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::use_awaitable);
                const std::string head = buffer.substr(0, n);
                buffer.erase(0, n);
                const size_t request = received_++;
                {
                    std::lock_guard guard(lock_);
                    heads_.push_back(head);
                }
                const size_t sp = head.find(' ');
                const std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
                const std::string answer = reply_(path);
                if (answer.empty()) co_return;  // close without answering
                if (path == "/hold") co_await awaitProceed(request);
                co_await asio::async_write(s, asio::buffer(answer), asio::use_awaitable);
                if (path == "/endless") co_await sendForever(s, request);
                if (path == "/late") {
                    co_await awaitProceed(request);
                    co_await asio::async_write(s, asio::buffer(std::string("late")), asio::use_awaitable);
                    ++lateSent_;
                }
                if (answer.find("Connection: close") != std::string::npos) co_return;
            }
        } catch (const std::system_error& e) {
            if (e.code() == asio::error::eof) ++closedByClient_;
        }
    }

    Reply reply_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<int> connections_{0};
    std::atomic<int> closedByClient_{0};
    size_t received_ = 0;  // requests, counted on the server's thread
    size_t released_ = 0;  // requests let out by proceed()
    asio::steady_timer proceed_{io_, asio::steady_timer::time_point::max()};
    std::atomic<int> lateSent_{0};
    std::mutex lock_;
    std::vector<std::string> heads_;
};

std::string ok(std::string_view body, std::string_view extra = "") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" +
           std::string(body);
}

std::string gzipped(std::string_view text) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(compressBound(uLong(text.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = uInt(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TransportOptions direct() {
    TransportOptions o;
    o.getenv = [](const char*) { return std::string(); };
    return o;
}

// Waits, up to 5 seconds, until `done` holds.
void waitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Keeps a client thread busy from construction until release(), so that
// what is queued there waits.
class HeldThread {
public:
    explicit HeldThread(ClientThread& thread)
        : done_(std::async(std::launch::async, [this, &thread] {
              return thread.run<int>([this]() -> asio::awaitable<int> {
                  holding_.set_value();
                  gate_.get_future().wait();
                  co_return 0;
              });
          })) {
        holding_.get_future().wait();
    }
    void release() {
        gate_.set_value();
        done_.get();
    }

private:
    std::promise<void> holding_, gate_;
    std::future<int> done_;
};

// A GET on a client thread that holds the thread once the answer's head
// has come, until release(): a body that came whole with its head has its
// connection on the way from its home to the pool meanwhile.
class PausedFetch {
public:
    PausedFetch(ClientThread& thread, Client& client, std::string url)
        : outcome_(std::async(std::launch::async, [this, &thread, &client, url = std::move(url)] {
              return thread.run<std::string>([&]() -> asio::awaitable<std::string> {
                  Result<Response> r = co_await client.get(url);
                  answered_.set_value();
                  gate_.get_future().wait();
                  std::string outcome = co_await outcomeOf(r);
                  co_return outcome;
              });
          })) {}
    ~PausedFetch() {
        if (!released_) release();
    }

    // Whether the answer's head came within 5 seconds.
    bool answered() { return answer_.wait_for(std::chrono::seconds(5)) == std::future_status::ready; }
    std::string release() {
        released_ = true;
        gate_.set_value();
        return outcome_.get();
    }

private:
    std::promise<void> answered_, gate_;
    std::future<void> answer_ = answered_.get_future();
    bool released_ = false;
    std::future<std::string> outcome_;
};

// Connects the first dial and holds every later one until its dial gives
// up, counting them in `dials`.
asio::awaitable<Result<void>> connectFirstOnly(std::atomic<int>& dials, tcp::socket& socket, tcp::endpoint to) {
    if (++dials == 1) co_return co_await net::connectSocket(socket, to);
    asio::steady_timer never(socket.get_executor(), asio::steady_timer::time_point::max());
    auto [cancelled] = co_await never.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)cancelled;
    co_return failure("connect: held by the test");
}

// The client's connections live on its thread, which stops before the
// client goes and is gone after it.
class UpstreamGet : public ::testing::Test {
protected:
    ~UpstreamGet() override { thread.stop(); }

    std::string fetch(const std::string& url) { return thread.fetch(client, url); }

    ClientThread thread;
    Client client{direct()};
};

TEST_F(UpstreamGet, FirstRequestCarriesExactlyItsThreeFields) {
    ScriptedServer server([](const std::string&) { return ok("hello"); });
    EXPECT_EQ(fetch(server.base() + "/api/users?id=7&name=a+b#top"), "200 hello");
    const std::string host = server.base().substr(7);
    EXPECT_EQ(server.heads().at(0), "GET /api/users?id=7&name=a+b HTTP/1.1\r\nHost: " + host +
                                        "\r\nUser-Agent: relay/1.1\r\nAccept-Encoding: gzip\r\n\r\n");
}

TEST_F(UpstreamGet, FollowsRedirectsWithReferer) {
    ScriptedServer server([](const std::string& path) {
        if (path == "/a") return std::string("HTTP/1.1 302 Found\r\nLocation: b?x=1\r\nContent-Length: 3\r\n\r\nabc");
        if (path == "/b?x=1") return std::string("HTTP/1.1 307 Again\r\nContent-Length: 0\r\n\r\n");
        return std::string("HTTP/1.1 404 Not Found\r\n\r\n");
    });
    // A 307 without Location is the final answer.
    EXPECT_EQ(fetch(server.base() + "/a"), "307 ");
    const auto heads = server.heads();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_NE(heads[1].find("GET /b?x=1 HTTP/1.1\r\n"), std::string::npos) << heads[1];
    EXPECT_NE(heads[1].find("\r\nReferer: " + server.base() + "/a\r\n"), std::string::npos) << heads[1];
    // The short redirect body was read, so one connection served both.
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(UpstreamGet, RedirectFailures) {
    ScriptedServer server([](const std::string& path) {
        if (path == "/none") return std::string("HTTP/1.1 301 Moved\r\nContent-Length: 0\r\n\r\n");
        if (path == "/bad") return std::string("HTTP/1.1 302 Found\r\nLocation: /%zz\r\nContent-Length: 0\r\n\r\n");
        return "HTTP/1.1 302 Found\r\nLocation: /loop" + std::to_string(path.size()) + "\r\nContent-Length: 0\r\n\r\n";
    });
    const std::string base = server.base();
    EXPECT_EQ(fetch(base + "/none"), "failed: Get " + base + "/none: 301 response missing Location header");
    EXPECT_EQ(fetch(base + "/bad"), "failed: Get " + base +
                                        "/bad: failed to parse Location header \"/%zz\": parse /%zz: "
                                        "invalid URL escape \"%zz\"");
    const size_t before = server.heads().size();
    EXPECT_EQ(fetch(base + "/x"), "failed: Get /loop6: stopped after 10 redirects");
    EXPECT_EQ(server.heads().size() - before, 10u);
}

// A Location that carries a password, readable or not, reaches the failure
// text with the password left out.
TEST_F(UpstreamGet, RedirectFailuresNeverWriteAPassword) {
    struct Row {
        std::string location;
        std::string cause;  // after "Get <url>: "
    };
    // clang-format off
    const Row rows[] = {
        {"http://user:secret@h/%zz",
         "failed to parse Location header \"http://user@h/%zz\": parse http://user@h/%zz: invalid URL escape \"%zz\""},
        {"//user:secret@h:8x/", "failed to parse Location header \"//user@h:8x/\": parse //user@h:8x/: invalid port "
                                "\":8x\" after host"},
        {"https://:se cret@h/", "failed to parse Location header \"https://@h/\": parse https://@h/: invalid userinfo"},
        {"http://u:p@secret@h/%", "failed to parse Location header \"http://u@h/%\": parse http://u@h/%: invalid URL "
                                  "escape \"%\""},
    };
    // clang-format on
    // The redirect loop leads back to this server, with a password.
    std::atomic<int> port{0};
    ScriptedServer server([&](const std::string& path) {
        const std::string location = path.starts_with("/row")
                                         ? rows[path[4] - '0'].location
                                         : "http://user:secret@127.0.0.1:" + std::to_string(port) + "/loop";
        return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
    });
    port = std::stoi(server.base().substr(server.base().rfind(':') + 1));
    const std::string looped = "http://user@127.0.0.1:" + std::to_string(port) + "/loop";
    EXPECT_EQ(fetch(server.base() + "/x"), "failed: Get " + looped + ": stopped after 10 redirects");
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].location);
        const std::string url = server.base() + "/row" + std::to_string(i);
        const std::string outcome = fetch(url);
        EXPECT_EQ(outcome, "failed: Get " + url + ": " + rows[i].cause);
        EXPECT_EQ(outcome.find("secret"), std::string::npos);
    }
}

// A scripted proxy answers the CONNECT. What it sends after a 200 head is
// the tunnel's, so the TLS handshake reads it; a head past the limit is
// refused.
TEST(UpstreamTunnel, ProxyAnswersToConnect) {
    const std::string tooLong = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(kMaxResponseHead, 'a') + "\r\n\r\n";
    const std::string plainAfter200 = "HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 400 Bad Request\r\n\r\n";
    const std::pair<std::string, std::string> rows[] = {
        {tooLong, "http: server response head exceeds 10485760 bytes"},
        {plainAfter200, "http: server gave HTTP response to HTTPS client"},
        {"HTTP/1.1 403 Filtered\r\nContent-Length: 0\r\n\r\n", "Filtered"},
    };
    for (const auto& [answer, cause] : rows) {
        ScriptedServer proxy([&](const std::string& path) { return path == "example.com:443" ? answer : ""; });
        TransportOptions options;
        options.getenv = [&](const char* name) {
            return std::string_view(name) == "HTTPS_PROXY" ? proxy.base() : std::string();
        };
        ClientThread thread;
        Client client(options);
        EXPECT_EQ(thread.fetch(client, "https://example.com/"), "failed: Get https://example.com/: " + cause);
        thread.stop();
    }
}

TEST_F(UpstreamGet, DecodesGzipBodiesInAnyCase) {
    const std::string text(5000, 'z');
    ScriptedServer server([&](const std::string& path) {
        std::string body = gzipped(text);
        if (path == "/cut") body.resize(body.size() - 4);
        return ok(body, "Content-Encoding: GZIP\r\n");
    });
    EXPECT_EQ(fetch(server.base() + "/z"), "200 " + text);
    EXPECT_EQ(fetch(server.base() + "/cut"), "failed: unexpected EOF");
}

TEST_F(UpstreamGet, ReusesAConnectionAndRetriesOneTheServerClosed) {
    std::atomic<int> served{0};
    ScriptedServer server([&](const std::string&) {
        // The second request on the first connection finds it closed.
        return ++served == 2 ? std::string() : ok("x");
    });
    EXPECT_EQ(fetch(server.base() + "/1"), "200 x");
    EXPECT_EQ(client.transport().pool().idleCount(), 1u);
    EXPECT_EQ(fetch(server.base() + "/2"), "200 x");
    EXPECT_EQ(server.connections(), 2);
}

// An idle connection is closed when its idle time is up; the next request
// dials anew.
TEST(UpstreamIdle, ClosesAConnectionIdleTooLong) {
    ScriptedServer server([](const std::string&) { return ok("x"); });
    ClientThread thread;
    TransportOptions options = direct();
    options.idleTimeout = std::chrono::milliseconds(50);
    Client client(options);
    const IdlePool& pool = client.transport().pool();
    // The pool is counted on the client's thread before it can run the idle
    // timer: the connection is seen idle there first.
    const auto [outcome, idle] =
        thread.run<std::pair<std::string, size_t>>([&]() -> asio::awaitable<std::pair<std::string, size_t>> {
            Result<Response> r = co_await client.get(server.base() + "/1");
            std::string text = co_await outcomeOf(r);
            co_return std::pair(std::move(text), pool.idleCount());
        });
    EXPECT_EQ(outcome, "200 x");
    EXPECT_EQ(idle, 1u);
    // Then it goes when its time is up, without a word from its server.
    waitUntil([&] { return server.closedByClient() == 1; });
    EXPECT_EQ(server.closedByClient(), 1);
    EXPECT_EQ(pool.idleCount(), 0u);
    EXPECT_GT(pool.expiryChecks(), 0u);
    EXPECT_EQ(thread.fetch(client, server.base() + "/2"), "200 x");
    EXPECT_EQ(server.connections(), 2);
    thread.stop();
}

// Part of the request went out when the write broke: the failure says so,
// and the request is not sent again, on a reused connection either.
TEST_F(UpstreamGet, AWriteThatBreaksPartWay) {
    for (const bool reused : {false, true}) {
        ScriptedServer server([](const std::string&) { return ok("x"); });
        if (reused) {
            EXPECT_EQ(fetch(server.base() + "/first"), "200 x");
        }
        const std::string url = server.base() + "/reset/" + std::string(size_t(1) << 20, 'a');
        const std::string outcome = fetch(url);
        const std::string prefix = "failed: Get " + url + ": ";
        ASSERT_TRUE(outcome.starts_with(prefix)) << outcome.substr(0, 100);
        EXPECT_EQ(outcome.substr(prefix.size()), "http: HTTP/1.x connection broke: write tcp " +
                                                     server.base().substr(7) + ": connection reset by peer");
        EXPECT_EQ(server.connections(), 1) << reused;
    }
}

TEST_F(UpstreamGet, FailureTexts) {
    EXPECT_EQ(fetch("http://127.0.0.1:1/x"),
              "failed: Get http://127.0.0.1:1/x: dial tcp 127.0.0.1:1: connect: connection refused");
    EXPECT_EQ(fetch("ftp://h/x"), "failed: Get ftp://h/x: unsupported protocol scheme \"ftp\"");
    EXPECT_EQ(fetch("https://127.0.0.1:1/a?x=1#%zz"),
              "failed: parse https://127.0.0.1:1/a?x=1#%zz: invalid URL escape \"%zz\"");
    EXPECT_EQ(fetch("http://user:secret@127.0.0.1:1/x"),
              "failed: Get http://user@127.0.0.1:1/x: dial tcp 127.0.0.1:1: connect: connection refused");
}

// Bytes on an idle connection close it, with one line in the log: bytes
// that came behind the answer before it was pooled, and bytes that came
// while it lay in the pool.
TEST_F(UpstreamGet, UnsolicitedBytesCloseAnIdleConnection) {
    struct Row {
        std::string target;
        std::string bytes;
        size_t pooled;  // idle connections once the body has been read
    };
    const Row rows[] = {{"/behind", "junk", 0}, {"/late", "late", 1}};
    ScriptedServer server([](const std::string& path) { return path == "/behind" ? ok("x") + "junk" : ok("x"); });
    const StderrCapture log;
    initLogger();
    for (const Row& row : rows) {
        EXPECT_EQ(fetch(server.base() + row.target), "200 x");
        EXPECT_EQ(client.transport().pool().idleCount(), row.pooled) << row.target;
        server.proceed();
        const std::string line =
            "Unsolicited response received on idle HTTP channel starting with \"" + row.bytes + "\"; err=<nil>\n";
        waitUntil([&] { return log.text().find(line) != std::string::npos; });
        EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
        EXPECT_EQ(client.transport().pool().idleCount(), 0u) << row.target;
    }
}

// Bytes that reach an idle connection after another thread took it, before
// its watch on its home could see them: the request goes on another
// connection, and the bytes are logged.
TEST(UpstreamIdle, TakenBeforeItsWatchSawBytesArrive) {
    ScriptedServer server([](const std::string&) { return ok("x"); });
    const StderrCapture log;
    initLogger();
    ClientThread home, other;
    Client client(direct());
    EXPECT_EQ(home.fetch(client, server.base() + "/late"), "200 x");

    // The home thread is held while the bytes come and the other thread
    // takes the connection.
    HeldThread held(home);
    server.proceed();
    waitUntil([&] { return server.lateSent() > 0; });
    auto outcome = std::async(std::launch::async, [&] { return other.fetch(client, server.base() + "/again"); });
    waitUntil([&] { return client.transport().pool().idleCount() == 0; });
    held.release();

    EXPECT_EQ(outcome.get(), "200 x");
    EXPECT_EQ(server.connections(), 2);
    EXPECT_NE(log.text().find("Unsolicited response received on idle HTTP channel starting with \"late\"; err=<nil>\n"),
              std::string::npos);
    home.stop();
    other.stop();
}

// The idle timer going off while a connection is on its way from its home
// to the pool, put there by another thread, leaves it a timer.
TEST(UpstreamIdle, TimerThatGoesOffOnTheWayToThePool) {
    ScriptedServer server([](const std::string&) { return ok("x"); });
    ClientThread home, other;
    std::atomic<int> dials{0};
    TransportOptions options = direct();
    options.idleTimeout = std::chrono::milliseconds(50);
    options.dial.connect = [&dials](tcp::socket& socket, tcp::endpoint to) {
        return connectFirstOnly(dials, socket, to);
    };
    Client client(options);
    const IdlePool& pool = client.transport().pool();

    // The home thread's connection is busy until the other thread's request
    // waits for it; freed, it goes to that request and not to the pool, so
    // its idle time cannot run out on the way.
    auto first = std::async(std::launch::async, [&] { return home.fetch(client, server.base() + "/hold"); });
    waitUntil([&] { return server.heads().size() == 1; });
    PausedFetch second(other, client, server.base() + "/2");
    waitUntil([&] { return dials == 2; });
    server.proceed();
    EXPECT_EQ(first.get(), "200 x");

    // The other thread is held with the answer in: the connection watches as
    // idle, on its way to the pool, while its timer goes off.
    ASSERT_TRUE(second.answered());
    const uint64_t before = pool.expiryChecks();
    waitUntil([&] { return pool.expiryChecks() > before; });
    EXPECT_GT(pool.expiryChecks(), before);
    EXPECT_EQ(second.release(), "200 x");
    EXPECT_EQ(server.connections(), 1);

    // In the pool, its idle time runs out.
    waitUntil([&] { return server.closedByClient() == 1; });
    EXPECT_EQ(server.closedByClient(), 1);
    EXPECT_EQ(pool.idleCount(), 0u);
    home.stop();
    other.stop();
}

// Bodies held whole count against one budget: an endless body and a gzip
// bomb each fail alone past it, with their share given back, while another
// request in flight goes on.
TEST(UpstreamBudget, ABodyThatWouldPassTheBudgetFailsAlone) {
    const std::string first(600 * 1024, 'e');
    // 64 MiB of zeros, about 64 KiB compressed.
    const std::string bomb = gzipped(std::string(size_t(64) << 20, '\0'));
    ScriptedServer server([&](const std::string& path) {
        if (path == "/endless") return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + first;
        if (path == "/bomb") return ok(bomb, "Content-Encoding: gzip\r\n");
        return ok("small");
    });
    BodyBudget budget(size_t(2) << 20);
    ClientThread endlessThread, other;
    Client client(direct(), budget);
    // The outcome, and what the budget holds right after it, while the
    // response is still there.
    auto fetchHeld = [&](ClientThread& thread, const std::string& path) {
        return thread.run<std::string>([&]() -> asio::awaitable<std::string> {
            Result<Response> r = co_await client.get(server.base() + path);
            const std::string outcome = co_await outcomeOf(r);
            co_return outcome + "; held " + std::to_string(budget.held());
        });
    };
    const std::string tooLarge = "failed: http: response body buffer has grown too large; held 0";
    auto endless = std::async(std::launch::async, [&] { return fetchHeld(endlessThread, "/endless"); });
    // The endless body holds its first part and waits for the rest.
    waitUntil([&] { return budget.held() >= first.size(); });
    ASSERT_GE(budget.held(), first.size());
    EXPECT_EQ(other.fetch(client, server.base() + "/small"), "200 small");
    server.proceed();
    EXPECT_EQ(endless.get(), tooLarge);
    EXPECT_EQ(fetchHeld(other, "/bomb").substr(0, 100), tooLarge);
    EXPECT_EQ(other.fetch(client, server.base() + "/small"), "200 small");
    EXPECT_EQ(budget.held(), 0u);
    endlessThread.stop();
    other.stop();
}

}  // namespace
}  // namespace client
