// The tunnel through a proxy to the target, on a stream connected to the
// proxy: a SOCKS5 CONNECT for a "socks5" proxy, an HTTP CONNECT for an
// "https" target through an HTTP proxy. A plain request through an HTTP
// proxy needs none: the proxy carries it as it is.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "base/result.h"
#include "client/route.h"
#include "net/stream.h"

namespace client {

// The stream then carries the tunnel; bytes that came behind the proxy's
// answer are read from it first.
// Failures: the SOCKS5 texts, the reason phrase of a CONNECT answer other
// than 200, and those of the reads and writes.
asio::awaitable<Result<std::unique_ptr<net::Stream>>> openTunnel(std::unique_ptr<net::Stream> stream, const Route& r);

}  // namespace client
