// Dials a new connection for a route: TCP to the proxy or the target, the
// proxy's tunnel when there is one, then the TLS handshake for an "https"
// target. It yields the stream with the protocol it speaks.
#pragma once

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "client/handshake.h"
#include "client/route.h"
#include "net/dialer.h"
#include "net/resolver.h"

namespace client {

// The protocol is TLS's agreement for "https", "" for a plain stream.
// Failures: the dial's, with "proxyconnect tcp: " in front when it was for
// a proxy, the tunnel's and the handshake's.
asio::awaitable<Result<SecuredStream>> dialStream(const Route& r, net::Resolver& resolver,
                                                  const net::DialOptions& options);

}  // namespace client
