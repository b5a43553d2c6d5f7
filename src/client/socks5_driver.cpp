/*
 * Drives a Socks5Handshake over a stream connected to the proxy. Each round it writes whatever
 * output() holds, feeds every buffered byte to feed(), keeps the unused tail at the front of a
 * fixed buffer, and reads only as many bytes as wanted() still allows. A failed write or read gets
 * the current step's prefix from failurePrefix(). socks5Connect closes the stream on any failure.
 */
#include "client/socks5_driver.h"

#include <array>
#include <cstring>

namespace client {

namespace {

// The prefix names the step that was running when the stream failed, and the cause's kind is kept.
Error stepFailure(const Socks5Handshake& handshake, const Error& cause) {
    return Error{handshake.failurePrefix() + cause.text, cause.kind};
}

asio::awaitable<Result<void>> runHandshake(net::Stream& stream, Socks5Handshake& handshake) {
    // The longest stretch the handshake wants: a bound name and its port.
    std::array<char, 255 + 2> buffer;
    // Counts the bytes not yet used by feed(), which always sit at the front of `buffer`.
    size_t buffered = 0;
    // Set once a read returns zero bytes, so that feed() can tell the proxy ended between items
    // from an end inside one.
    bool atEnd = false;
    for (;;) {
        // Output comes before feeding, because feed() keeps answering needMore while output()
        // waits to be written.
        if (!handshake.output().empty()) {
            const asio::const_buffer out = asio::buffer(handshake.output());
            const Result<void> wrote = co_await stream.write({&out, 1});
            if (!wrote) co_return stepFailure(handshake, wrote.error());
            handshake.written();
        }
        size_t used = 0;
        const Socks5Handshake::Status status = handshake.feed({buffer.data(), buffered}, atEnd, used);
        // Moves the unused tail to the front, so the next read appends right after it.
        std::memmove(buffer.data(), buffer.data() + used, buffered - used);
        buffered -= used;
        if (status == Socks5Handshake::Status::done) co_return Result<void>();
        if (status == Socks5Handshake::Status::failed) co_return handshake.error();
        // A reply just read may call for a new request, such as the sub-negotiation or the connect
        // request; the loop writes it before reading again.
        if (!handshake.output().empty()) continue;
        // No more than the reply surely has, so the tunnel's bytes stay unread.
        const Result<size_t> got =
            co_await stream.readSome(std::span(buffer).subspan(buffered, handshake.wanted() - buffered));
        if (!got) co_return stepFailure(handshake, got.error());
        buffered += *got;
        atEnd = *got == 0;
    }
}

}  // namespace

asio::awaitable<Result<void>> socks5Connect(net::Stream& stream, Socks5Handshake& handshake) {
    Result<void> result = co_await runHandshake(stream, handshake);
    // On failure the stream is closed here, so it is never handed on half-negotiated.
    if (!result) stream.close();
    co_return result;
}

}  // namespace client
