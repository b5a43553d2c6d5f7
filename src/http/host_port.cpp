/*
 * Parses IP literals with inet_pton, trying IPv4 before IPv6, strips brackets and zones from host
 * text, and splits a port off only at a colon that closes the host part.
 */
#include "http/host_port.h"

#include <arpa/inet.h>

#include <string>

namespace http {

std::optional<IpAddress> parseIpAddress(std::string_view text) {
    // inet_pton would stop at a NUL and take what comes before it.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string terminated(text);
    IpAddress ip;
    if (inet_pton(AF_INET, terminated.c_str(), ip.bytes.data()) == 1) return ip;
    // Set before the IPv6 attempt so that a successful return carries the flag.
    ip.v6 = true;
    if (inet_pton(AF_INET6, terminated.c_str(), ip.bytes.data()) == 1) return ip;
    return std::nullopt;
}

std::string_view withoutBrackets(std::string_view host) {
    if (host.starts_with('[') && host.ends_with(']')) return host.substr(1, host.size() - 2);
    return host;
}

std::string_view withoutZone(std::string_view host) { return host.substr(0, host.find('%')); }

HostPortText splitHostPort(std::string_view text) {
    const size_t colon = text.rfind(':');
    const size_t hostEnd = text.starts_with('[') ? text.find(']') + 1 : text.find(':');
    // For "[::1]:80", hostEnd is 5 and matches the last colon, giving "[::1]" and "80"; for "::1",
    // hostEnd is 0 but the last colon is 1, so there is no port.
    if (colon == std::string_view::npos || colon != hostEnd) return {text, std::nullopt};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace http
