// Hosts and ports as they are written in URLs, Host fields, proxy settings
// and our own "host:port" keys: IP literals (IPv6 in brackets, perhaps
// with a zone after "%") and a port after a ":". Text only: nothing here
// resolves a name or checks that a port is in range.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace http {

struct IpAddress {
    std::array<uint8_t, 16> bytes{};  // the first 4 for IPv4
    bool v6 = false;
    // The address in network order: 4 or 16 bytes.
    std::span<const uint8_t> view() const { return std::span(bytes).first(v6 ? 16 : 4); }
};

// `text` as a dotted IPv4 address or an IPv6 one; nothing for any other
// text, brackets and zones included.
std::optional<IpAddress> parseIpAddress(std::string_view text);

// "[::1]" -> "::1"; anything else as it is.
std::string_view withoutBrackets(std::string_view host);
// "fe80::1%eth0" -> "fe80::1"; anything else as it is.
std::string_view withoutZone(std::string_view host);

struct HostPortText {
    std::string_view host;                 // as written, brackets and all
    std::optional<std::string_view> port;  // what follows the ":", when there is one
};

// "name:80", "[::1]:80", "name", "[::1]". A ":" sets a port apart right
// after "]", or when it is the only one, so that a bare IPv6 address keeps
// all its groups.
HostPortText splitHostPort(std::string_view text);

}  // namespace http
