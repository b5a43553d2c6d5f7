#include "client/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

#include "http/lex.h"
#include "os/quote.h"

namespace client {

ProxySettings::ProxySettings(std::function<std::string(const char* name)> getenv) : getenv_(std::move(getenv)) {}

const std::string& ProxySettings::value(Pair& pair) {
    std::call_once(pair.read, [&] {
        pair.value = getenv_(pair.upper);
        if (pair.value.empty()) pair.value = getenv_(pair.lower);
    });
    return pair.value;
}

const std::string& ProxySettings::httpsProxy() { return value(https_); }
const std::string& ProxySettings::httpProxy() { return value(http_); }
const std::string& ProxySettings::noProxy() { return value(no_); }

std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

namespace {

// host:port -> host; the address always carries a port.
std::string_view withoutPort(std::string_view address) { return address.substr(0, address.rfind(':')); }

std::string_view withoutBrackets(std::string_view host) {
    if (host.starts_with('[') && host.ends_with(']')) return host.substr(1, host.size() - 2);
    return host;
}

bool isLoopback(std::string_view host) {
    if (host == "localhost") return true;
    const std::string literal(withoutBrackets(host));
    in_addr v4;
    if (inet_pton(AF_INET, literal.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6;
    return inet_pton(AF_INET6, literal.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// An entry's host: a port after "]" or after a single ":" is dropped, so
// that a bare IPv6 literal keeps all of its groups.
std::string_view entryHost(std::string_view entry) {
    const size_t colon = entry.rfind(':');
    const bool hasPort = entry.starts_with('[') ? colon != std::string_view::npos && colon > entry.rfind(']')
                                                : colon != std::string_view::npos && entry.find(':') == colon;
    return withoutBrackets(hasPort ? entry.substr(0, colon) : entry);
}

// `host` and `entry` are lower-cased and trimmed; a match starts at a
// label boundary.
bool entryCovers(std::string_view entry, std::string_view host) {
    if (host == entry) return true;
    if (entry.starts_with('.')) return host.ends_with(entry) || host == entry.substr(1);
    return host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.';
}

bool isProxyScheme(std::string_view scheme) { return scheme == "http" || scheme == "https" || scheme == "socks5"; }

// A value without a usable scheme ("proxy:3128", "10.0.0.1:3128") is read
// as an http proxy.
Result<Url> readProxyValue(const std::string& value) {
    Result<Url> first = parseUrl(value);
    if (!first || !isProxyScheme(first->scheme)) {
        Result<Url> asHttp = parseUrl("http://" + value);
        if (asHttp) return asHttp;
    }
    if (!first)
        return failure("invalid proxy address " + quoteString(withoutPassword(value)) + ": " + first.error().text);
    return first;
}

}  // namespace

bool excludedFromProxy(std::string_view targetAddress, std::string_view noProxy) {
    if (isLoopback(withoutPort(targetAddress))) return true;
    if (noProxy == "*") return true;
    const std::string address = http::asciiLower(http::trimSpace(targetAddress));
    const std::string_view host = withoutBrackets(withoutPort(address));
    while (!noProxy.empty()) {
        const size_t comma = std::min(noProxy.find(','), noProxy.size());
        const std::string entry = http::asciiLower(http::trimSpace(noProxy.substr(0, comma)));
        noProxy.remove_prefix(std::min(comma + 1, noProxy.size()));
        if (!entry.empty() && entryCovers(entryHost(entry), host)) return true;
    }
    return false;
}

Result<std::optional<Url>> chooseProxy(const Url& target, std::string_view address, ProxySettings& settings,
                                       std::string_view requestMethod) {
    std::string_view value;
    if (target.scheme == "https") value = settings.httpsProxy();
    const bool fromHttpPair = value.empty();
    if (fromHttpPair) value = settings.httpProxy();
    if (value.empty()) return std::optional<Url>();
    // In a CGI program HTTP_PROXY may have come from a request's "Proxy"
    // header, so it is not trusted there.
    if (fromHttpPair && !requestMethod.empty())
        return failure("http: the HTTP_PROXY value is refused in a CGI environment (REQUEST_METHOD is set)");

    if (excludedFromProxy(address, settings.noProxy())) return std::optional<Url>();

    Result<Url> proxy = readProxyValue(std::string(value));
    if (!proxy) return proxy.error();
    if (!std::all_of(proxy->port.begin(), proxy->port.end(), http::isDigit))
        return failure("invalid proxy URL port " + quoteString(proxy->port));
    return std::optional<Url>(std::move(*proxy));
}

}  // namespace client
