// How one request reaches its target, worked out once before it is sent:
// the proxy it goes through, the key of the connections that may carry
// it, and the addresses to dial and to ask a proxy for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "client/pool.h"
#include "client/proxy.h"
#include "client/request_head.h"
#include "client/url.h"

namespace client {

struct Route {
    Url target;
    std::optional<Url> proxy;
    std::string targetAddress;  // "host:port", the host in ASCII
    std::string proxyAddress;   // the same for the proxy; "" without one
    ConnectionKey key;

    // Where a new connection is dialled: the proxy, else the target.
    const std::string& dialAddress() const { return proxy ? proxyAddress : targetAddress; }
    // How an HTTP/1.1 request is written: a plain request through an HTTP
    // proxy goes to the proxy as it is, in absolute form with the proxy's
    // credentials; any other goes through a tunnel or straight on.
    ProxyForm proxyForm() const;
};

// Failures: those of targetAddress, chooseProxy and proxyAddress.
Result<Route> routeFor(const Url& url, ProxySettings& proxies);

struct HostPort {
    std::string host;  // without brackets
    std::string port;  // digits as written: a port no socket can name is refused where it is used
};

// "name:443", "[::1]:443" as targetAddress writes them.
HostPort splitAddress(std::string_view address);

// "Basic ..." for a URL with user information, else "".
std::string credentials(const Url& u);

}  // namespace client
