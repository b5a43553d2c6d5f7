// An in-memory connection for tests of a connection driver: the test plays
// the server through the Wire, on the stream's executor, giving bytes as it
// likes and reading what the client wrote. A read with nothing there waits
// for the server's next bytes, its end, or the stream's close.
#pragma once

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <memory>
#include <string>

#include "net/stream.h"

namespace client {

// The server's side, which stays when the stream is gone.
struct Wire {
    explicit Wire(asio::any_io_executor ex) : arrived(ex, asio::steady_timer::time_point::max()) {}

    // The server sends `bytes`.
    void send(const std::string& bytes) {
        toClient += bytes;
        arrived.cancel();
    }
    // The server closes its side.
    void end() {
        ended = true;
        arrived.cancel();
    }

    std::string toClient;
    bool ended = false;
    std::string written;  // by the client, all of it
    bool closed = false;  // by the client
    asio::steady_timer arrived;
};

class MemoryStream final : public net::Stream {
public:
    explicit MemoryStream(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}
    ~MemoryStream() override { close(); }

    asio::any_io_executor executor() override { return wire_->arrived.get_executor(); }

    asio::awaitable<Result<size_t>> readSome(std::span<char> into) override {
        for (;;) {
            if (wire_->closed) co_return failure("use of closed network connection");
            if (!wire_->toClient.empty()) {
                const size_t n = std::min(into.size(), wire_->toClient.size());
                std::memcpy(into.data(), wire_->toClient.data(), n);
                wire_->toClient.erase(0, n);
                co_return n;
            }
            if (wire_->ended) co_return size_t(0);
            co_await waitReadable();
        }
    }
    asio::awaitable<Result<void>> write(std::span<const asio::const_buffer> buffers) override {
        if (wire_->closed) co_return failure("use of closed network connection");
        for (const asio::const_buffer& b : buffers) wire_->written.append(static_cast<const char*>(b.data()), b.size());
        co_return Result<void>();
    }
    asio::awaitable<void> waitReadable() override {
        auto [ignored] = co_await wire_->arrived.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        (void)ignored;
    }
    void cancel() override { wire_->arrived.cancel(); }
    void shutdownSend() override {}
    void close() override {
        wire_->closed = true;
        wire_->arrived.cancel();
    }

private:
    std::shared_ptr<Wire> wire_;
};

}  // namespace client
