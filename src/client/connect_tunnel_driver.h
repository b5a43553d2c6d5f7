// Runs a CONNECT tunnel (connect_tunnel.h) over a stream connected to an
// HTTP proxy.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "base/result.h"
#include "client/connect_tunnel.h"
#include "net/stream.h"

namespace client {

// Writes the CONNECT request, then reads the answer in blocks until its
// head has ended. When the proxy sent bytes after the head, `stream` is
// then put behind them, so that whoever reads the tunnel gets them first.
// A failed write or read fails with the stream's text; on any failure the
// stream is closed.
asio::awaitable<Result<void>> openConnectTunnel(std::unique_ptr<net::Stream>& stream, ConnectTunnel& tunnel);

}  // namespace client
