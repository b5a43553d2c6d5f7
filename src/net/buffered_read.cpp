/*
 * Reads from a Stream into an InputBuffer's free room and records the count, marking the buffer
 * ended when an awaited read returns zero bytes.
 */
#include "net/buffered_read.h"

#include <algorithm>
#include <string>

namespace net {

asio::awaitable<Result<size_t>> readInto(Stream& stream, InputBuffer& in, size_t most) {
    if (in.ended()) co_return size_t(0);
    if (in.full()) co_return internalFailure("net: input buffer full at " + std::to_string(in.capacity()) + " bytes");
    const std::span<char> room = in.room();
    const Result<size_t> n = co_await stream.readSome(room.first(std::min(room.size(), most)));
    if (!n) co_return n.error();
    // Only the awaited read treats zero bytes as the end of input; readArrivedInto does not.
    if (*n == 0) in.markEnded();
    in.filled(*n);
    co_return *n;
}

size_t readArrivedInto(Stream& stream, InputBuffer& in) {
    if (in.ended()) return 0;
    const size_t n = stream.readArrived(in.room());
    in.filled(n);
    return n;
}

}  // namespace net
