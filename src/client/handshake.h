// The TLS handshake that secures a new connection to an "https" target,
// after the proxy tunnel when there is one. Not built yet: every "https"
// request fails here with "tls: handshake not available".
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "base/result.h"
#include "net/stream.h"

namespace client {

asio::awaitable<Result<std::unique_ptr<net::Stream>>> secureStream(std::unique_ptr<net::Stream> stream,
                                                                   std::string serverName);

}  // namespace client
