// The TLS handshake that secures a new connection to an "https" target,
// after the proxy tunnel when there is one.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "base/result.h"
#include "net/stream.h"

namespace client {

struct SecuredStream {
    std::unique_ptr<net::Stream> stream;
    // What the server agreed to speak: "h2", or anything else for HTTP/1.1.
    std::string protocol;
};

// `serverName` is the host part of the target address.
asio::awaitable<Result<SecuredStream>> secureStream(std::unique_ptr<net::Stream> stream, std::string serverName);

}  // namespace client
