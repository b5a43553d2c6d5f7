// Runs a SOCKS5 handshake (socks5.h) over a stream connected to the proxy.
#pragma once

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "client/socks5.h"
#include "net/stream.h"

namespace client {

// Writes and reads until the handshake is done; the stream then carries
// the tunnel to the target, none of whose bytes have been read. A failed
// write or read fails with the step's text and the stream's cause ("EOF"
// when the proxy ended between items, "unexpected EOF" inside one). On
// any failure the stream is closed.
asio::awaitable<Result<void>> socks5Connect(net::Stream& stream, Socks5Handshake& handshake);

}  // namespace client
