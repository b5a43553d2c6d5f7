/*
 * Wraps an asio TCP socket as a Stream. Reads and writes await asio, while sendFile and its header
 * use raw send and sendfile calls that wait for writability through asio whenever the socket
 * buffer is full; that is why the constructor makes the socket non-blocking. ended_ is set once
 * the peer's end is read and stops further reads, and sent_ counts what every write path puts out.
 * The readiness methods peek at one byte without consuming it, so a later read still gets that
 * byte.
 */
#include "net/tcp_stream.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <vector>

#include "os/system_message.h"

namespace net {

namespace {

constexpr auto awaitTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

std::string endpointText(const asio::ip::tcp::endpoint& ep) {
    asio::ip::address a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    std::string host = a.to_string();
    if (a.is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(ep.port());
}

TcpStream::TcpStream(asio::ip::tcp::socket socket, std::string peer)
    : socket_(std::move(socket)), peer_(std::move(peer)) {
    // A dialled socket is non-blocking already; only an accepted one needs
    // the system call.
    if (socket_.native_non_blocking()) return;
    std::error_code ignored;
    socket_.native_non_blocking(true, ignored);
}

Error TcpStream::failed(std::string_view op, int errnum) const {
    Error e = failure(std::string(op) + " tcp " + peer_ + ": " + systemMessage(errnum));
    // Reset and broken pipe mean the other side went away, so they are tagged as the peer's
    // failure.
    if (errnum == ECONNRESET || errnum == EPIPE) e.kind = ErrorKind::peer;
    return e;
}

asio::awaitable<Result<size_t>> TcpStream::readSome(std::span<char> into) {
    // A return of 0 therefore means either that the peer has ended or that the caller asked for
    // nothing; the socket is not touched in either case.
    if (ended_ || into.empty()) co_return size_t(0);
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(into.data(), into.size()), awaitTuple);
    if (ec == asio::error::eof) {
        ended_ = true;
        co_return size_t(0);
    }
    if (ec) co_return failed("read", ec.value());
    co_return n;
}

asio::awaitable<Result<void>> TcpStream::write(std::span<const asio::const_buffer> buffers) {
    auto [ec, n] = co_await asio::async_write(socket_, buffers, awaitTuple);
    // Counted before the error check, so bytes written before a failure still show in bytesSent.
    sent_ += n;
    if (ec) co_return failed("write", ec.value());
    co_return Result<void>();
}

// The head goes out with MSG_MORE, so that the file's first bytes share its
// packet.
asio::awaitable<Result<void>> TcpStream::sendHead(std::string_view head) {
    while (!head.empty()) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a signal; a partial send just
        // shortens head and loops.
        const ssize_t n = ::send(socket_.native_handle(), head.data(), head.size(), MSG_MORE | MSG_NOSIGNAL);
        if (n > 0) {
            sent_ += uint64_t(n);
            head.remove_prefix(size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) co_return failed("write", errno);
        // EAGAIN, or a send of 0, means the socket buffer is full, so this waits until the socket
        // can take more and then tries again.
        auto [ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_write, awaitTuple);
        if (ec) co_return failed("write", ec.value());
    }
    co_return Result<void>();
}

asio::awaitable<Result<int64_t>> TcpStream::sendFile(std::string_view head, const http::FileSource& file,
                                                     int64_t offset, int64_t length) {
    if (Result<void> h = co_await sendHead(head); !h) co_return h.error();
    off_t at = off_t(offset);
    int64_t sent = 0;
    while (sent < length) {
        // At most 2^30 bytes go to each call, so a 3 GiB range takes at least three sendfile
        // calls.
        const size_t want = size_t(std::min<int64_t>(length - sent, int64_t(1) << 30));
        // sendfile moves `at` forward itself, so the next call continues where this one stopped.
        const ssize_t n = ::sendfile(socket_.native_handle(), file.descriptor(), &at, want);
        if (n > 0) {
            sent_ += uint64_t(n);
            sent += n;
            continue;
        }
        if (n == 0) break;  // the file ended early
        if (errno == EINTR) continue;
        if (errno != EAGAIN) co_return failed("write", errno);
        auto [ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_write, awaitTuple);
        if (ec) co_return failed("write", ec.value());
    }
    // This is less than `length` when the file ended early, and the caller sees the shortfall in
    // the count.
    co_return sent;
}

// A readiness event can be stale: it may tell of bytes that a read took in
// meanwhile. So a wait is a read that peeks at one byte: it ends only once
// a byte, the end or a failure is there, and unlike a plain wait it needs
// no change to the socket's epoll registration.
asio::awaitable<void> TcpStream::waitReadable() {
    if (ended_) co_return;
    auto [ec, n] =
        co_await socket_.async_receive(asio::buffer(&peeked_, 1), asio::socket_base::message_peek, awaitTuple);
    (void)ec;
    (void)n;
}

void TcpStream::onReadable(std::function<void()> then) {
    if (ended_) {
        // Posted rather than called here, so `then` never runs inside onReadable itself.
        asio::post(socket_.get_executor(), std::move(then));
        return;
    }
    // The outcome is ignored: data, end, failure and cancellation all just call `then`, which must
    // read to find out which it was.
    socket_.async_receive(asio::buffer(&peeked_, 1), asio::socket_base::message_peek,
                          [then = std::move(then)](std::error_code, size_t) { then(); });
}

bool TcpStream::readable() {
    if (ended_) return true;
    char byte = 0;
    const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // True when a byte or the end is there, or on any real failure, so that the caller's next read
    // reports it; false only when nothing has arrived yet.
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

size_t TcpStream::readArrived(std::span<char> into) {
    if (ended_ || into.empty()) return 0;
    const ssize_t n = ::recv(socket_.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
    if (n == 0) ended_ = true;
    // A failure and an empty read both give 0; only an actual end marks the stream ended.
    return n > 0 ? size_t(n) : 0;
}

void TcpStream::cancel() {
    std::error_code ignored;
    socket_.cancel(ignored);
}

void TcpStream::shutdownSend() {
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void TcpStream::close() {
    std::error_code ignored;
    socket_.close(ignored);
}

}  // namespace net
