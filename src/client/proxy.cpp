/*
 * Decides whether, and through which proxy, a target is reached, from environment variables read
 * once each. chooseProxy takes the https variable for https targets and falls back to the http
 * one, refusing the http one in a CGI environment. Then loopback hosts and the no-proxy list may
 * skip the proxy, and only after that is the proxy value parsed as a URL.
 */
#include "client/proxy.h"

#include <algorithm>
#include <cstdlib>

#include "http/host_port.h"
#include "http/lex.h"
#include "os/quote.h"

namespace client {

ProxySettings::ProxySettings(std::function<std::string(const char* name)> getenv) : getenv_(std::move(getenv)) {}

const std::string& ProxySettings::value(Pair& pair) {
    // call_once reads each pair at most once, even across threads; the lower-case name is asked
    // only when the upper-case one gives an empty value.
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
    // An unset variable reads as empty, the same as one set to nothing.
    return value ? value : "";
}

namespace {

// "name:443" or "[::1]:443" -> "name" or "::1".
std::string_view hostOf(std::string_view address) { return http::withoutBrackets(http::splitHostPort(address).host); }

bool isLoopback(std::string_view host) {
    if (host == "localhost") return true;
    static constexpr uint8_t v6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::optional<http::IpAddress> ip = http::parseIpAddress(host);
    if (!ip) return false;
    // For IPv6 only ::1 counts, but any IPv4 address whose first byte is 127 does, e.g. 127.0.0.2.
    return ip->v6 ? std::ranges::equal(ip->view(), v6Loopback) : ip->bytes[0] == 127;
}

// `host` and `entry` are lower-cased and trimmed; a match starts at a
// label boundary.
bool entryCovers(std::string_view entry, std::string_view host) {
    if (host == entry) return true;
    // A leading dot covers the suffix and the bare name: ".example.com" covers both
    // "a.example.com" and "example.com".
    if (entry.starts_with('.')) return host.ends_with(entry) || host == entry.substr(1);
    // Without a dot, "example.com" covers "a.example.com" but not "badexample.com", since the byte
    // before the suffix must be a dot.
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
    // Loopback targets skip the proxy whatever the no-proxy list holds.
    if (isLoopback(hostOf(targetAddress))) return true;
    if (noProxy == "*") return true;
    const std::string address = asciiLower(http::trimSpace(targetAddress));
    const std::string_view host = hostOf(address);
    while (!noProxy.empty()) {
        // The last entry has no comma, so npos is clamped to the size and remove_prefix then
        // empties the view, ending the loop.
        const size_t comma = std::min(noProxy.find(','), noProxy.size());
        const std::string entry = asciiLower(http::trimSpace(noProxy.substr(0, comma)));
        noProxy.remove_prefix(std::min(comma + 1, noProxy.size()));
        // Entries go through hostOf just like the target, so only host parts are compared; empty
        // entries from ",," are skipped.
        if (!entry.empty() && entryCovers(hostOf(entry), host)) return true;
    }
    return false;
}

Result<std::optional<Url>> chooseProxy(const Url& target, std::string_view address, ProxySettings& settings,
                                       std::string_view requestMethod) {
    std::string_view value;
    if (target.scheme == "https") value = settings.httpsProxy();
    // Also true for an https target with no https proxy set, so the CGI rule below covers that
    // fallback as well.
    const bool fromHttpPair = value.empty();
    if (fromHttpPair) value = settings.httpProxy();
    if (value.empty()) return std::optional<Url>();
    // In a CGI program HTTP_PROXY may have come from a request's "Proxy"
    // header, so it is not trusted there.
    if (fromHttpPair && !requestMethod.empty())
        return failure("http: the HTTP_PROXY value is refused in a CGI environment (REQUEST_METHOD is set)");

    // The no-proxy variable is read only once a proxy value exists.
    if (excludedFromProxy(address, settings.noProxy())) return std::optional<Url>();

    Result<Url> proxy = readProxyValue(std::string(value));
    if (!proxy) return proxy.error();
    // Every port character must be a digit; an empty port passes this check.
    if (!std::all_of(proxy->port.begin(), proxy->port.end(), isDigit))
        return failure("invalid proxy URL port " + quoteString(proxy->port));
    return std::optional<Url>(std::move(*proxy));
}

}  // namespace client
