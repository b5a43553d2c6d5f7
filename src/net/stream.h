// A connected byte stream as the protocol drivers use it: read what has
// arrived, write gathered buffers whole, and, where the stream allows it,
// send a stretch of a file straight from the kernel. One HTTP/1.1 exchange
// can so run over plain TCP or, later, over TLS.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "http/file_source.h"

namespace net {

class Stream {
public:
    virtual ~Stream() = default;

    virtual asio::any_io_executor executor() = 0;
    // At least one byte, or 0 once the peer has ended its side; every read
    // after that gives 0 again at once.
    virtual asio::awaitable<Result<size_t>> readSome(std::span<char> into) = 0;
    // Every byte of `buffers`, in order.
    virtual asio::awaitable<Result<void>> write(std::span<const asio::const_buffer> buffers) = 0;
    // Whether sendFile sends from the kernel; otherwise it is not offered.
    virtual bool canSendFile() const { return false; }
    // `head`, then `length` bytes of `file` from `offset`. The result is the
    // number of file bytes sent: fewer when the file ended early.
    virtual asio::awaitable<Result<int64_t>> sendFile(std::string_view head, const http::FileSource& file,
                                                      int64_t offset, int64_t length);
    // Bytes handed to the network so far, also by a write that then failed;
    // a stream that does not count them says 0.
    virtual uint64_t bytesSent() const { return 0; }
    // Completes when bytes or the peer's end can be read, when the stream
    // fails, or when cancel() is called.
    virtual asio::awaitable<void> waitReadable() = 0;
    // Whether bytes, the peer's end or a failure can be read at once; it
    // takes nothing. A stream that cannot tell says false. A stream that
    // cuts its input into units (TLS records) says so already while only
    // part of one has come.
    virtual bool readable() { return false; }
    // What a read would give without waiting, for a look at what came on a
    // stream about to be closed: 0 when nothing can be read now, and also
    // once the peer has ended or the stream has failed.
    virtual size_t readArrived(std::span<char> into);
    // Calls `then` on the stream's executor when waitReadable would
    // complete; the stream must live until then. A stream may do it
    // without a coroutine of its own.
    virtual void onReadable(std::function<void()> then);
    // Ends whatever waits or reads on the stream at once.
    virtual void cancel() = 0;
    // Ends our sending side; reading goes on.
    virtual void shutdownSend() = 0;
    virtual void close() = 0;
};

}  // namespace net
