/*
 * Tests openConnectTunnel against a ScriptedStream playing the proxy. Each case runs the open on a
 * fresh io_context. It then checks what was written, whether the stream is readable, what a later
 * reader gets, and whether the stream was closed. The proxy's answer is split over reads of
 * several sizes, so the head and the tunnel's first bytes come together or apart. Failures come
 * from failWrite and failRead set on the scripted stream, from refusals, from early ends and from
 * an overlong head.
 */
#include "client/connect_tunnel_driver.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scripted_stream.h"

namespace client {
namespace {

// An empty credential gives no Proxy-Authorization line.
const std::string request =
    "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nUser-Agent: relay/1.1\r\n\r\n";
const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";

// Runs `operation` on `io` to its end.
template <class T>
T complete(asio::io_context& io, asio::awaitable<T> operation) {
    std::optional<T> result;
    asio::co_spawn(io, std::move(operation), [&](std::exception_ptr, T r) { result = std::move(r); });
    io.run();
    // run() leaves the context stopped once out of work; restart lets a later complete call on the
    // same io run again, as the first test does with openConnectTunnel and then readToEnd.
    io.restart();
    return std::move(*result);
}

// Everything the tunnel gives to whoever reads it, to its end.
asio::awaitable<std::string> readToEnd(net::Stream& stream) {
    std::string got;
    for (;;) {
        // Seven bytes per read, so the reader crosses from bytes the tunnel already holds to the
        // rest of the stream.
        char block[7];
        const Result<size_t> n = co_await stream.readSome(block);
        // A failed read and a read of zero both end the loop, returning what was gathered.
        if (!n || *n == 0) co_return got;
        got.append(block, *n);
    }
}

// However the answer arrives, the bytes after its head are read from the
// tunnel first, and then the rest of the stream, once each.
TEST(ConnectTunnelDriver, TheTunnelsFirstBytesReachItsReader) {
    const std::string tunnelBytes = "\x16\x03\x01 hello from the target";
    // With 50, the 39-byte head and 11 of the 25 tunnel bytes can come in one read.
    for (const size_t chunk : {size_t(1), size_t(5), size_t(50), SIZE_MAX}) {
        SCOPED_TRACE(chunk);
        asio::io_context io;
        auto scripted = std::make_unique<ScriptedStream>(io, established + tunnelBytes, chunk);
        // Keeps reaching the scripted stream after ownership passes to stream.
        ScriptedStream& proxy = *scripted;
        std::unique_ptr<net::Stream> stream = std::move(scripted);
        ConnectTunnel tunnel("example.com:443", "");
        const Result<void> open = complete(io, openConnectTunnel(stream, tunnel));
        ASSERT_TRUE(open.ok()) << open.error().text;
        EXPECT_EQ(proxy.writes, std::vector<std::string>{request});
        // True only when the open took tunnel bytes past the head. At chunk 1, all 25 can stay
        // unread, so the result is false. At SIZE_MAX, none stay, so it is true.
        EXPECT_EQ(stream->readable(), proxy.unread().size() < tunnelBytes.size());
        EXPECT_EQ(complete(io, readToEnd(*stream)), tunnelBytes);
        // A successful open leaves the stream open.
        EXPECT_FALSE(proxy.closed);
    }
}

// Failures of the stream and refusals close it.
TEST(ConnectTunnelDriver, FailuresCloseTheStream) {
    struct Row {
        std::string answer;
        int failWrite, failRead;
        std::string text;
    };
    // The 407's error text is its reason phrase; the last two rows end inside a head and before
    // any byte.
    const Row rows[] = {
        {established, 1, 0, "write tcp 127.0.0.1:1080: broken pipe"},
        {established, 0, 1, "read tcp 127.0.0.1:1080: connection reset by peer"},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", 0, 0, "Proxy Authentication Required"},
        {"HTTP/1.1 200 OK\r\n", 0, 0, "unexpected EOF"},
        {"", 0, 0, "EOF"},
    };
    for (const Row& row : rows) {
        for (const size_t chunk : {size_t(1), SIZE_MAX}) {
            asio::io_context io;
            auto scripted = std::make_unique<ScriptedStream>(io, row.answer, chunk);
            ScriptedStream& proxy = *scripted;
            proxy.failWrite = row.failWrite;
            proxy.failRead = row.failRead;
            std::unique_ptr<net::Stream> stream = std::move(scripted);
            ConnectTunnel tunnel("example.com:443", "");
            const Result<void> open = complete(io, openConnectTunnel(stream, tunnel));
            ASSERT_FALSE(open.ok()) << row.text;
            EXPECT_EQ(open.error().text, row.text);
            // Every failure, refusals included, closes the stream.
            EXPECT_TRUE(proxy.closed) << row.text;
        }
    }
}

// An answer head past the limit is refused after reads in blocks, not a
// byte at a time.
TEST(ConnectTunnelDriver, AnOverlongHeadIsReadInBlocks) {
    asio::io_context io;
    // The X-Long value alone fills kMaxResponseHead, so the head crosses the limit.
    const std::string answer = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(kMaxResponseHead, 'a') + "\r\n\r\n";
    auto scripted = std::make_unique<ScriptedStream>(io, answer);
    ScriptedStream& proxy = *scripted;
    std::unique_ptr<net::Stream> stream = std::move(scripted);
    ConnectTunnel tunnel("example.com:443", "");
    const Result<void> open = complete(io, openConnectTunnel(stream, tunnel));
    ASSERT_FALSE(open.ok());
    EXPECT_EQ(open.error().text, "http: server response head exceeds 10485760 bytes");
    // A byte per read would need over ten million reads; under 5000 means more than about 2097
    // bytes per read.
    EXPECT_LT(proxy.reads(), 5000);
    EXPECT_TRUE(proxy.closed);
}

}  // namespace
}  // namespace client
