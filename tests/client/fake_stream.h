// A stream for tests of a connection: it gives scripted pieces, one per
// read, records what is written and which thread closes it, and hands its
// readable callback to the test. With no piece left a read waits until the
// stream is cancelled or closed.
#pragma once

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "net/stream.h"

namespace client {

// What the test sees of the stream, also after the stream is gone.
struct StreamRecord {
    std::deque<std::string> pieces;
    std::string written;
    std::optional<std::thread::id> closedOn;
    std::function<void()> readable;  // set while the connection watches
};

class FakeStream final : public net::Stream {
public:
    FakeStream(asio::any_io_executor ex, std::shared_ptr<StreamRecord> record)
        : ex_(ex), record_(std::move(record)), wait_(ex, asio::steady_timer::time_point::max()) {}

    asio::any_io_executor executor() override { return ex_; }

    asio::awaitable<Result<size_t>> readSome(std::span<char> into) override {
        if (record_->pieces.empty()) {
            co_await waitReadable();
            co_return failure("use of closed network connection");
        }
        std::string& piece = record_->pieces.front();
        const size_t n = std::min(into.size(), piece.size());
        std::memcpy(into.data(), piece.data(), n);
        piece.erase(0, n);
        if (piece.empty()) record_->pieces.pop_front();
        co_return n;
    }
    asio::awaitable<Result<void>> write(std::span<const asio::const_buffer> buffers) override {
        for (const asio::const_buffer& b : buffers)
            record_->written.append(static_cast<const char*>(b.data()), b.size());
        co_return Result<void>();
    }
    asio::awaitable<void> waitReadable() override {
        auto [ignored] = co_await wait_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        (void)ignored;
    }
    bool readable() override { return !record_->pieces.empty(); }
    void onReadable(std::function<void()> then) override { record_->readable = std::move(then); }
    void cancel() override { wait_.cancel(); }
    void shutdownSend() override {}
    void close() override {
        record_->closedOn = std::this_thread::get_id();
        wait_.cancel();
    }

private:
    asio::any_io_executor ex_;
    std::shared_ptr<StreamRecord> record_;
    asio::steady_timer wait_;
};

}  // namespace client
