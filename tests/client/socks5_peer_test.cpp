// The SOCKS5 handshake against real proxies from Debian, microsocks and
// dante, started by the test on fixed loopback ports: it runs in a network
// namespace of its own (see tests/CMakeLists.txt). A tunnel must carry
// bytes both ways to a target that speaks first.
#include "client/socks5_driver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp_stream.h"
#include "peer_process.h"

namespace client {
namespace {

using asio::ip::tcp;

// The target listens on this port on both loopback addresses.
constexpr uint16_t targetPort = 8000;
// The expected outcome for this port is a refusal, so nothing is meant to listen there.
constexpr uint16_t closedPort = 9;
const std::string banner = "target speaks first\n";
constexpr std::string_view ping = "ping";

// The directory is named by process id and removed with everything in it when the object is
// destroyed. It holds dante's configuration and pid file.
struct TempDir {
    TempDir() { std::filesystem::create_directories(path); }
    ~TempDir() { std::filesystem::remove_all(path); }
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("socks5_peer." + std::to_string(getpid()));
};

// The target on both loopback addresses: it sends its banner, echoes the
// client's ping and ends, so that a client always sees the end.
asio::awaitable<void> serveTarget(tcp::acceptor& acceptor) {
    // Connections are served one at a time. The socket closes at the end of each iteration, which
    // gives the client its end of input.
    for (;;) {
        tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
        co_await asio::async_write(s, asio::buffer(banner), asio::use_awaitable);
        char buf[ping.size()];
        std::error_code ec;
        // A failed read skips the echo instead of throwing, so the target stays up for later
        // cases.
        co_await asio::async_read(s, asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) co_await asio::async_write(s, asio::buffer(buf), asio::use_awaitable);
    }
}

struct Case {
    std::string host;
    uint16_t port;
    Socks5Handshake::Credentials credentials;
    std::string outcome;
};

// Through the proxy to the target: "got " and all the target sent back,
// or "failed: " and the text.
asio::awaitable<std::string> throughProxy(uint16_t proxyPort, const Case& c) {
    const std::string proxy = "127.0.0.1:" + std::to_string(proxyPort);
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), proxyPort}, asio::use_awaitable);
    // The proxy address given here is the text that appears in the error messages.
    net::TcpStream stream(std::move(socket), proxy);
    Socks5Handshake handshake(proxy, c.host, std::to_string(c.port), c.credentials);
    const Result<void> connected = co_await socks5Connect(stream, handshake);
    if (!connected) co_return "failed: " + connected.error().text;

    const asio::const_buffer out = asio::buffer(ping);
    const Result<void> wrote = co_await stream.write({&out, 1});
    if (!wrote) co_return "failed: " + wrote.error().text;
    std::string got;
    // Reading continues until a read returns 0 bytes. The target closes after its echo, so the
    // loop ends.
    for (;;) {
        char buf[4096];
        const Result<size_t> n = co_await stream.readSome(buf);
        if (!n) co_return "failed: " + n.error().text;
        if (*n == 0) co_return "got " + got;
        got.append(buf, *n);
    }
}

void expectCases(uint16_t proxyPort, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        asio::io_context io;
        tcp::acceptor acceptor(io);
        acceptor.open(tcp::v6());
        acceptor.set_option(asio::ip::v6_only(false));
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind({asio::ip::address_v6::any(), targetPort});
        acceptor.listen();
        asio::co_spawn(io, serveTarget(acceptor), asio::detached);
        std::string outcome;
        asio::co_spawn(io, throughProxy(proxyPort, c), [&](std::exception_ptr e, std::string o) {
            outcome = e ? "exception" : o;
            // Stopping the context ends run even though serveTarget is still waiting on accept.
            io.stop();
        });
        io.run();
        EXPECT_EQ(outcome, c.outcome) << c.host << " port " << c.port << " via " << proxyPort;
    }
}

// A working tunnel gives the banner first, then the echoed ping.
const std::string tunnelled = "got " + banner + "ping";

std::string refused(uint16_t proxyPort) {
    return "failed: proxy: SOCKS5 proxy at 127.0.0.1:" + std::to_string(proxyPort) +
           " failed to connect: connection refused";
}

TEST(Socks5Peer, Microsocks) {
    Peer open({"microsocks", "-i", "127.0.0.1", "-p", "1080"});
    Peer locked({"microsocks", "-i", "127.0.0.1", "-p", "1081", "-u", "user", "-P", "secret"});
    // Both proxies must be listening before any case connects; a timeout message fails the test.
    for (auto [peer, port] : {std::pair{&open, 1080}, std::pair{&locked, 1081}}) {
        const std::optional<std::string> error = peer->waitListening("127.0.0.1", uint16_t(port));
        ASSERT_FALSE(error) << *error;
    }
    // The open proxy also tunnels when credentials are offered.
    expectCases(1080, {
                          {"127.0.0.1", targetPort, {}, tunnelled},
                          {"::1", targetPort, {}, tunnelled},
                          {"localhost", targetPort, {}, tunnelled},
                          {"127.0.0.1", targetPort, {"user", "secret"}, tunnelled},
                          {"127.0.0.1", closedPort, {}, refused(1080)},
                      });
    const std::string at1081 = "failed: proxy: SOCKS5 proxy at 127.0.0.1:1081";
    // The locked proxy's two refusals differ in wording: a wrong password gives one message, and a
    // client offering no credentials gives another.
    expectCases(1081, {
                          {"localhost", targetPort, {"user", "secret"}, tunnelled},
                          {"127.0.0.1", targetPort, {"user", "wrong"}, at1081 + " rejected username/password"},
                          {"127.0.0.1", targetPort, {}, at1081 + " requires authentication"},
                      });
}

// Dante's username method checks the system's accounts, which a test must
// not touch; it is run without authentication.
TEST(Socks5Peer, Dante) {
    const TempDir dir;
    std::ofstream(dir.path / "danted.conf") << "logoutput: stderr\n"
                                               "internal: 127.0.0.1 port = 1082\n"
                                               "external: 127.0.0.1\n"
                                               "clientmethod: none\n"
                                               "socksmethod: none\n"
                                               "user.unprivileged: nobody\n"
                                               "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
                                               "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
    // The pid file is written inside the temporary directory, so it is removed with the directory.
    Peer dante({"danted", "-f", (dir.path / "danted.conf").string(), "-p", (dir.path / "pid").string()});
    const std::optional<std::string> error = dante.waitListening("127.0.0.1", 1082);
    ASSERT_FALSE(error) << *error;
    // With socksmethod none, offered credentials still lead to a working tunnel.
    expectCases(1082, {
                          {"127.0.0.1", targetPort, {}, tunnelled},
                          {"localhost", targetPort, {}, tunnelled},
                          {"127.0.0.1", targetPort, {"user", "secret"}, tunnelled},
                          {"127.0.0.1", closedPort, {}, refused(1082)},
                      });
}

}  // namespace
}  // namespace client
