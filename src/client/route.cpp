/*
 * Works out a request's route in order: the target address, the proxy chooseProxy picks (with
 * REQUEST_METHOD read from the environment on each call), the connection key, and, when a proxy is
 * chosen, its dial address and key fields. The first failure stops it and is returned as it is.
 */
#include "client/route.h"

#include "http/host_port.h"

namespace client {

ProxyForm Route::proxyForm() const {
    // Absolute form only for an "http" target through a proxy that is not socks5; an https target
    // through an HTTP proxy goes through a tunnel.
    if (!proxy || proxy->scheme == "socks5" || target.scheme != "http") return {};
    return {true, credentials(*proxy)};
}

Result<Route> routeFor(const Url& url, ProxySettings& proxies) {
    Route r;
    r.target = url;
    Result<std::string> address = targetAddress(url);
    if (!address) return address.error();
    r.targetAddress = std::move(*address);
    Result<std::optional<Url>> proxy = chooseProxy(url, r.targetAddress, proxies, environmentValue("REQUEST_METHOD"));
    if (!proxy) return proxy.error();
    r.proxy = std::move(*proxy);
    r.key = ConnectionKey{"", url.scheme, r.targetAddress};
    if (r.proxy) {
        Result<std::string> via = proxyAddress(*r.proxy);
        if (!via) return via.error();
        r.proxyAddress = std::move(*via);
        r.key.proxy = urlText(*r.proxy);
        // Plain requests through an HTTP proxy all share the proxy's connections.
        if (r.proxyForm().absolute) r.key.address.clear();
    }
    return r;
}

HostPort splitAddress(std::string_view address) {
    const http::HostPortText split = http::splitHostPort(address);
    // A port that is not written becomes "".
    return {std::string(http::withoutBrackets(split.host)), std::string(split.port.value_or(""))};
}

std::string credentials(const Url& u) { return u.hasUser ? basicCredentials(u.user, u.password) : std::string(); }

}  // namespace client
