// Reading a stream into an input buffer: the one read loop step that the
// HTTP/1.1 server and client connections and the TLS stream share.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>

#include "base/result.h"
#include "net/input_buffer.h"
#include "net/stream.h"

namespace net {

// Reads once from `stream` into the room of `in`, at most `most` bytes:
// how many came, or 0 once the input has ended (then or before; the stream
// is not read again). A buffer whose pending bytes fill its limit fails.
asio::awaitable<Result<size_t>> readInto(Stream& stream, InputBuffer& in, size_t most = SIZE_MAX);

// What has arrived, without waiting (Stream::readArrived): how many bytes
// came; none once the input has ended.
size_t readArrivedInto(Stream& stream, InputBuffer& in);

}  // namespace net
