// A TCP connection as a Stream. Failures read "read tcp <peer>: <message>"
// and "write tcp <peer>: <message>".
#pragma once

#include <asio/ip/tcp.hpp>
#include <string>

#include "net/stream.h"

namespace net {

class TcpStream final : public Stream {
public:
    TcpStream(asio::ip::tcp::socket socket, std::string peer);

    asio::any_io_executor executor() override { return socket_.get_executor(); }
    asio::awaitable<Result<size_t>> readSome(std::span<char> into) override;
    asio::awaitable<Result<void>> write(std::span<const asio::const_buffer> buffers) override;
    bool canSendFile() const override { return true; }
    asio::awaitable<Result<int64_t>> sendFile(std::string_view head, const http::FileSource& file, int64_t offset,
                                              int64_t length) override;
    uint64_t bytesSent() const override { return sent_; }
    asio::awaitable<void> waitReadable() override;
    void onReadable(std::function<void()> then) override;
    bool readable() override;
    size_t readArrived(std::span<char> into) override;
    void cancel() override;
    void shutdownSend() override;
    void close() override;

private:
    Error failed(std::string_view op, int errnum) const;
    asio::awaitable<Result<void>> sendHead(std::string_view head);

    asio::ip::tcp::socket socket_;
    std::string peer_;
    // Once the peer has ended, the socket is not read again: an edge-triggered
    // wait for more would never wake.
    bool ended_ = false;
    uint64_t sent_ = 0;
    char peeked_ = 0;  // where a readable wait peeks
};

// "127.0.0.1:5000", "[::1]:5000"; an IPv4-mapped address as IPv4.
std::string endpointText(const asio::ip::tcp::endpoint& ep);

}  // namespace net
