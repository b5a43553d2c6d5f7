/*
 * Runs a ClientEngine over another net::Stream and serves plaintext reads and writes on top of it.
 * handshake() loops on the engine's events, sending whatever output the engine has before acting
 * on the event and reading more input whenever the event is neither done nor failed. Reads keep a
 * data event's plaintext in plain_ and copy it out across calls. Writes queue records in the
 * engine and then flush. The writing_ flag lets one flush at a time hold the stream beneath, and
 * that flush sends all output, including output queued while it waits.
 */
#include "tls/tls_stream.h"

#include <algorithm>
#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "net/buffered_read.h"

namespace tls {

namespace {

using Event = ClientEngine::Event;

}  // namespace

TlsStream::TlsStream(std::unique_ptr<net::Stream> inner, std::string serverName, std::vector<std::string> protocols)
    : inner_(std::move(inner)), engine_(std::move(serverName), std::move(protocols), verifyServerChain) {}

asio::awaitable<Result<void>> TlsStream::handshake() {
    for (;;) {
        const Event e = engine_.next();
        if (engine_.hasOutput()) {
            const Result<void> sent = co_await flush();
            // On a failed event a send error is dropped, so the engine's own error is what is
            // returned.
            if (!sent && e != Event::failed) co_return sent.error();
        }
        if (e == Event::handshakeDone) co_return Result<void>();
        if (e == Event::failed) co_return engine_.error();
        // Input goes straight into the engine's buffer, with no copy here.
        const Result<size_t> got = co_await net::readInto(*inner_, engine_.input());
        if (!got) co_return got.error();
    }
}

ClientEngine::Event TlsStream::advance() {
    const Event e = engine_.next();
    // plain_ keeps the span from engine_.data(), which takePlain then uses up over later reads.
    if (e == Event::data) plain_ = engine_.data();
    return e;
}

asio::awaitable<Result<size_t>> TlsStream::readSome(std::span<char> into) {
    if (into.empty()) co_return size_t(0);
    // Events other than data, closed, failed and needMore, such as handshake messages, just loop
    // to the next event.
    while (plain_.empty()) {
        const Event e = advance();
        // A refused renegotiation or a fatal alert goes out first.
        Result<void> sent;
        if (engine_.hasOutput()) sent = co_await flush();
        // The end of the stream is reported as 0 bytes, and it is checked before any send error.
        if (e == Event::closed) co_return size_t(0);
        if (e == Event::failed) co_return engine_.error();
        if (!sent) co_return sent.error();
        if (e == Event::needMore) {
            const Result<size_t> got = co_await net::readInto(*inner_, engine_.input());
            if (!got) co_return got.error();
        }
    }
    // For example, with 10 bytes kept and a 4-byte buffer, 4 are copied and 6 stay for the next
    // call, which will not touch the engine.
    co_return takePlain(into);
}

size_t TlsStream::takePlain(std::span<char> into) {
    const size_t n = std::min(into.size(), plain_.size());
    std::memcpy(into.data(), plain_.data(), n);
    plain_ = plain_.subspan(n);
    return n;
}

asio::awaitable<Result<void>> TlsStream::write(std::span<const asio::const_buffer> buffers) {
    std::vector<std::span<const uint8_t>> pieces;
    pieces.reserve(buffers.size());
    for (const asio::const_buffer& b : buffers) pieces.emplace_back(static_cast<const uint8_t*>(b.data()), b.size());
    // A failed send queues nothing and flushes nothing.
    if (Result<void> taken = engine_.send(pieces); !taken) co_return taken.error();
    co_return co_await flush();
}

// A closed or failed event also counts as ready. Advancing may consume a record here, but its
// plaintext is kept in plain_, so the next read still sees it.
bool TlsStream::readyNow() { return !plain_.empty() || advance() != Event::needMore; }

asio::awaitable<void> TlsStream::waitReadable() {
    if (!holdsReadable()) co_await inner_->waitReadable();
}

void TlsStream::onReadable(std::function<void()> then) {
    if (!holdsReadable()) return inner_->onReadable(std::move(then));
    // Posted rather than called, so `then` never runs inside this call.
    asio::post(executor(), std::move(then));
}

size_t TlsStream::readArrived(std::span<char> into) {
    // Only bytes that have already arrived are taken. On closed or failed, plain_ stays empty and
    // 0 is returned.
    while (plain_.empty() && advance() == Event::needMore)
        if (net::readArrivedInto(*inner_, engine_.input()) == 0) return 0;
    return takePlain(into);
}

// A read holds the stream beneath only to send an alert, after which the
// engine takes no more data, so a write never leaves its records to a
// read; a read that finds a write under way leaves its alert to it.
asio::awaitable<Result<void>> TlsStream::flush() {
    // The flush already under way loops while the engine has output, so it sends these records
    // too.
    if (writing_) co_return Result<void>();
    writing_ = true;
    Result<void> sent;
    while (sent && engine_.hasOutput()) {
        // The bytes are a local vector, which keeps them alive across the co_await.
        const std::vector<uint8_t> bytes = engine_.takeOutput();
        const std::array<asio::const_buffer, 1> out{asio::buffer(bytes)};
        sent = co_await inner_->write(out);
    }
    writing_ = false;
    co_return sent;
}

asio::awaitable<Result<std::unique_ptr<TlsStream>>> connectTls(std::unique_ptr<net::Stream> stream,
                                                               std::string serverName,
                                                               std::vector<std::string> protocols,
                                                               std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    auto tls = std::make_unique<TlsStream>(std::move(stream), std::move(serverName), std::move(protocols));
    asio::steady_timer timer(tls->executor(), limit);
    // The first operation to finish wins and the other is cancelled. Index 0 means the handshake
    // finished first.
    const auto outcome =
        co_await (tls->handshake() || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    const Result<void> done = outcome.index() == 0 ? std::get<0>(outcome) : failure("tls: handshake timed out");
    if (!done) {
        // The stream is closed on a timeout as well as on a handshake failure.
        tls->close();
        co_return done.error();
    }
    co_return std::move(tls);
}

}  // namespace tls
