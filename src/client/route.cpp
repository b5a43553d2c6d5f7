#include "client/route.h"


namespace client {

ProxyForm Route::proxyForm() const {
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
    const size_t colon = address.rfind(':');
    std::string_view host = address.substr(0, colon);
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    return {std::string(host), std::string(address.substr(colon + 1))};
}

std::string credentials(const Url& u) { return u.hasUser ? basicCredentials(u.user, u.password) : std::string(); }

}  // namespace client
