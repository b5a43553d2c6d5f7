/*
 * Checks socks5Connect against a ScriptedStream whose replies are all present at once and handed
 * out in chunks of a chosen size. On success, the tests check the exact bytes the driver wrote,
 * one entry per write, and that the bytes after the reply are left unread. On failure, they check
 * that the error text names the step that failed and keeps the stream's own cause, and that the
 * stream is closed. It is left open only on success. Each case uses a new io_context, driven to
 * completion by run.
 */
#include "client/socks5_driver.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "scripted_stream.h"

namespace client {
namespace {

// Each value is narrowed to char, so 255 fits in one byte.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (const int v : values) out += char(v);
    return out;
}

// `run` returns once the io_context has no work left, which happens after the handshake coroutine
// has finished and the handler has stored its result.
Result<void> run(ScriptedStream& stream, Socks5Handshake& handshake) {
    std::optional<Result<void>> result;
    asio::co_spawn(stream.executor(), socks5Connect(stream, handshake),
                   [&](std::exception_ptr, Result<void> r) { result = std::move(r); });
    // The cast holds because ScriptedStream hands out the executor of the io_context it was built
    // with.
    static_cast<asio::io_context&>(stream.executor().context()).run();
    return std::move(*result);
}

// These are the bytes that follow the proxy's reply; they must remain unread after the handshake.
const std::string tunnel = "HTTP/1.1 200 OK\r\n";

// Whatever the bound address and however the bytes arrive, the driver
// stops at the reply's last byte and leaves the tunnel's first bytes.
TEST(Socks5Connect, LeavesTheTunnelUnread) {
    const std::string head = bytes({5, 2, 1, 0, 5, 0, 0});
    // The bound-address parts are 7, 19, 13, 4 and 259 bytes long, so the driver must work out
    // where the reply ends from its content.
    const std::string bound[] = {
        bytes({1, 10, 0, 0, 1, 0, 80}),
        bytes({4}) + std::string(16, '\1') + bytes({0, 80}),
        bytes({3, 9}) + "localhost" + bytes({0, 80}),
        bytes({3, 0, 0, 80}),
        bytes({3, 255}) + std::string(255, 'n') + bytes({0, 80}),
    };
    for (const std::string& b : bound) {
        // With chunks of 1 or 3 bytes, fields arrive split across reads, so the driver must loop
        // until each field is complete. It must also never read past the reply.
        for (const size_t chunk : {size_t(1), size_t(3), SIZE_MAX}) {
            SCOPED_TRACE(b.size());
            SCOPED_TRACE(chunk);
            asio::io_context io;
            ScriptedStream stream(io, head + b + tunnel, chunk);
            Socks5Handshake handshake("127.0.0.1:1080", "example.com", "443", {"u", "p"});
            const Result<void> r = run(stream, handshake);
            ASSERT_TRUE(r.ok()) << r.error().text;
            EXPECT_EQ(stream.unread(), tunnel);
            // There must be exactly three writes. The last one carries the port 443 as the bytes 1
            // and 187 (1×256+187).
            EXPECT_EQ(stream.writes,
                      (std::vector<std::string>{bytes({5, 2, 0, 2}), bytes({1, 1, 'u', 1, 'p'}),
                                                bytes({5, 1, 0, 3, 11}) + "example.com" + bytes({1, 187})}));
            EXPECT_FALSE(stream.closed);
        }
    }
}

// Each write and each read in turn fails; the step's text leads the
// stream's cause, and the stream is closed.
TEST(Socks5Connect, FailedWritesAndReadsNameTheirStep) {
    const std::string answer = bytes({5, 2, 1, 0, 5, 0, 0, 3, 1, 'n', 0, 80}) + tunnel;
    const std::string at = " SOCKS5 proxy at 127.0.0.1:1080: ";
    const std::string reset = "read tcp 127.0.0.1:1080: connection reset by peer";
    const std::string broken = "write tcp 127.0.0.1:1080: broken pipe";
    // The write and read indexes count from 1, so 0 never fails. Reads 4 and 5 show that the
    // reply's name length and the name are read in separate steps.
    struct Row {
        int failWrite, failRead;
        std::string text;
    };
    const Row rows[] = {
        {1, 0, "proxy: failed to write greeting to" + at + broken},
        {2, 0, "proxy: failed to write authentication request to" + at + broken},
        {3, 0, "proxy: failed to write connect request to" + at + broken},
        {0, 1, "proxy: failed to read greeting from" + at + reset},
        {0, 2, "proxy: failed to read authentication reply from" + at + reset},
        {0, 3, "proxy: failed to read connect reply from" + at + reset},
        {0, 4, "proxy: failed to read domain length from" + at + reset},
        {0, 5, "proxy: failed to read address from" + at + reset},
    };
    for (const Row& row : rows) {
        asio::io_context io;
        ScriptedStream stream(io, answer);
        stream.failWrite = row.failWrite;
        stream.failRead = row.failRead;
        Socks5Handshake handshake("127.0.0.1:1080", "example.com", "443", {"u", "p"});
        const Result<void> r = run(stream, handshake);
        ASSERT_FALSE(r.ok()) << row.text;
        EXPECT_EQ(r.error().text, row.text);
        // The stream's failure keeps its peer kind through the driver's wrapping.
        EXPECT_EQ(r.error().kind, ErrorKind::peer);
        EXPECT_TRUE(stream.closed);
    }
}

// When no bytes arrive at all, the error is "EOF"; when a field is partly received, it is
// "unexpected EOF". A refusal from the proxy has its own wording. Splitting the bytes into 1-byte
// chunks must not change any text.
TEST(Socks5Connect, TheProxysEndAndRefusalCloseTheStream) {
    const std::string at = " SOCKS5 proxy at 127.0.0.1:1080";
    struct Row {
        std::string answer, text;
    };
    const Row rows[] = {
        {bytes({5, 0}), "proxy: failed to read connect reply from" + at + ": EOF"},
        {bytes({5, 0, 5, 0}), "proxy: failed to read connect reply from" + at + ": unexpected EOF"},
        {bytes({5, 0, 5, 0, 0, 1, 1, 2, 3, 4, 0}), "proxy: failed to read port from" + at + ": unexpected EOF"},
        {bytes({5, 0, 5, 5, 0, 1}), "proxy:" + at + " failed to connect: connection refused"},
    };
    for (const Row& row : rows) {
        for (const size_t chunk : {size_t(1), SIZE_MAX}) {
            asio::io_context io;
            ScriptedStream stream(io, row.answer, chunk);
            // No credentials are given, so the connect reply follows the greeting directly.
            Socks5Handshake handshake("127.0.0.1:1080", "127.0.0.1", "80");
            const Result<void> r = run(stream, handshake);
            ASSERT_FALSE(r.ok()) << row.text;
            EXPECT_EQ(r.error().text, row.text);
            EXPECT_TRUE(stream.closed);
        }
    }
}

TEST(Socks5Connect, AnUnfitTargetWritesNothing) {
    asio::io_context io;
    ScriptedStream stream(io, bytes({5, 0}));
    // 70000 is above 65535, the largest 16-bit port, so the handshake fails before any write. The
    // stream is closed anyway.
    Socks5Handshake handshake("127.0.0.1:1080", "127.0.0.1", "70000");
    const Result<void> r = run(stream, handshake);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "proxy: port number out of range: 70000");
    EXPECT_TRUE(stream.writes.empty());
    EXPECT_TRUE(stream.closed);
}

}  // namespace
}  // namespace client
