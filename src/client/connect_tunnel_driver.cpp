/*
 * Opens a tunnel over a proxy stream in a loop that writes the pending CONNECT bytes, feeds the
 * buffered answer to the tunnel and reads more until the tunnel is done or has failed. The bytes
 * already read past the answer's head are returned. When there are any, the stream is wrapped in a
 * PrefixedStream that serves them before reading from the stream beneath, so the layer above still
 * gets them.
 */
#include "client/connect_tunnel_driver.h"

#include <algorithm>
#include <asio/post.hpp>
#include <cstring>
#include <string>
#include <utility>

#include "net/buffered_read.h"

namespace client {

namespace {

// A stream whose first bytes were read already: they are read again from
// here before anything more comes from the stream beneath.
class PrefixedStream final : public net::Stream {
public:
    PrefixedStream(std::string prefix, std::unique_ptr<net::Stream> stream)
        : prefix_(std::move(prefix)), stream_(std::move(stream)) {}

    asio::any_io_executor executor() override { return stream_->executor(); }
    asio::awaitable<Result<size_t>> readSome(std::span<char> into) override {
        // Once the prefix is used up, every read goes straight to the wrapped stream.
        if (prefix_.empty()) co_return co_await stream_->readSome(into);
        // Gives as much of the prefix as fits: with 10 bytes left and a 4-byte span, 4 go out and
        // 6 wait for the next read.
        const size_t n = std::min(into.size(), prefix_.size());
        std::memcpy(into.data(), prefix_.data(), n);
        prefix_.erase(0, n);
        co_return n;
    }
    asio::awaitable<Result<void>> write(std::span<const asio::const_buffer> buffers) override {
        return stream_->write(buffers);
    }
    bool canSendFile() const override { return stream_->canSendFile(); }
    asio::awaitable<Result<int64_t>> sendFile(std::string_view head, const http::FileSource& file, int64_t offset,
                                              int64_t length) override {
        return stream_->sendFile(head, file, offset, length);
    }
    uint64_t bytesSent() const override { return stream_->bytesSent(); }
    asio::awaitable<void> waitReadable() override {
        // Prefix bytes count as readable at once, so no wait is made for them.
        if (prefix_.empty()) co_await stream_->waitReadable();
    }
    bool readable() override { return !prefix_.empty() || stream_->readable(); }
    void onReadable(std::function<void()> then) override {
        if (prefix_.empty()) stream_->onReadable(std::move(then));
        else asio::post(executor(), std::move(then));
    }
    void cancel() override { stream_->cancel(); }
    void shutdownSend() override { stream_->shutdownSend(); }
    void close() override { stream_->close(); }

private:
    std::string prefix_;
    std::unique_ptr<net::Stream> stream_;
};

// Until the answer's head has ended; then the bytes read after it.
asio::awaitable<Result<std::string>> runTunnel(net::Stream& stream, ConnectTunnel& tunnel) {
    // A proxy's answer is a few dozen bytes; a long one grows the buffer,
    // up to the reader's limit on a head.
    net::InputBuffer buffer({4096, kMaxResponseHead + 4096});
    bool atEnd = false;
    for (;;) {
        if (!tunnel.output().empty()) {
            const asio::const_buffer out = asio::buffer(tunnel.output());
            const Result<void> wrote = co_await stream.write({&out, 1});
            if (!wrote) co_return wrote.error();
            tunnel.written();
        }
        size_t used = 0;
        // After the write above, the tunnel reads whole head lines from the buffer's front and
        // tells how many bytes it took.
        const ConnectTunnel::Status status = tunnel.feed(buffer.pending(), atEnd, used);
        buffer.consume(used);
        // What remains in the buffer past the head is the tunnel's data, handed back to the
        // caller.
        if (status == ConnectTunnel::Status::done) co_return std::string(buffer.pending());
        if (status == ConnectTunnel::Status::failed) co_return tunnel.error();
        const Result<size_t> got = co_await net::readInto(stream, buffer);
        if (!got) co_return got.error();
        // A read of zero bytes marks the end, and the next feed lets the reader judge the head
        // with the stream ended.
        atEnd = *got == 0;
    }
}

}  // namespace

asio::awaitable<Result<void>> openConnectTunnel(std::unique_ptr<net::Stream>& stream, ConnectTunnel& tunnel) {
    Result<std::string> early = co_await runTunnel(*stream, tunnel);
    if (!early) {
        // A failed write, read or answer closes the stream before the error goes back.
        stream->close();
        co_return early.error();
    }
    // With no bytes past the head, the caller keeps the stream it passed in.
    if (!early->empty()) stream = std::make_unique<PrefixedStream>(std::move(*early), std::move(stream));
    co_return Result<void>();
}

}  // namespace client
