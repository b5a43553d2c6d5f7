// A scripted stream for the tests of the drivers that talk to proxies.
#pragma once

#include <algorithm>
#include <asio/io_context.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "net/stream.h"

namespace client {

// A proxy's side as a script: everything it answers is there at once and
// handed out as asked for, at most `chunk` bytes a read, then the end. The
// i-th read or write (counted from 1) can be made to fail.
class ScriptedStream final : public net::Stream {
public:
    ScriptedStream(asio::io_context& io, std::string answer, size_t chunk = SIZE_MAX)
        : io_(io), answer_(std::move(answer)), chunk_(chunk) {}

    int failRead = 0, failWrite = 0;
    std::vector<std::string> writes;
    bool closed = false;

    std::string unread() const { return answer_.substr(pos_); }
    int reads() const { return reads_; }

    asio::any_io_executor executor() override { return io_.get_executor(); }
    asio::awaitable<Result<size_t>> readSome(std::span<char> into) override {
        if (++reads_ == failRead) co_return peerFailure("read tcp 127.0.0.1:1080: connection reset by peer");
        const size_t n = std::min({into.size(), answer_.size() - pos_, chunk_});
        std::memcpy(into.data(), answer_.data() + pos_, n);
        pos_ += n;
        co_return n;
    }
    asio::awaitable<Result<void>> write(std::span<const asio::const_buffer> buffers) override {
        if (++writesTried_ == failWrite) co_return peerFailure("write tcp 127.0.0.1:1080: broken pipe");
        std::string all;
        for (const asio::const_buffer& b : buffers) all.append(static_cast<const char*>(b.data()), b.size());
        writes.push_back(all);
        co_return Result<void>();
    }
    asio::awaitable<void> waitReadable() override { co_return; }
    void cancel() override {}
    void shutdownSend() override {}
    void close() override { closed = true; }

private:
    asio::io_context& io_;
    std::string answer_;
    size_t chunk_;
    size_t pos_ = 0;
    int reads_ = 0, writesTried_ = 0;
};

}  // namespace client
