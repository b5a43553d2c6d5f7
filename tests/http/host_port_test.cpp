/*
 * Table tests for the host-and-port helpers. parseIpAddress turns literal text into address bytes
 * or nothing, withoutBrackets and withoutZone each strip one decoration, and splitHostPort divides
 * "host:port" text. Each test walks a row table, and SCOPED_TRACE names the input that failed.
 */
#include "http/host_port.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using http::IpAddress;

// An absent address maps to an empty vector, so a row with no bytes asserts that parsing refused
// the text. Bytes are widened to int so the rows can list plain numbers.
std::vector<int> bytesOf(const std::optional<IpAddress>& ip) {
    if (!ip) return {};
    return {ip->view().begin(), ip->view().end()};
}

TEST(HostPort, ParsesIpAddresses) {
    const struct {
        std::string_view text;
        std::vector<int> bytes;  // empty: not an address
    } rows[] = {
        {"192.0.2.1", {192, 0, 2, 1}},
        {"127.0.0.1", {127, 0, 0, 1}},
        {"::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"2001:db8::ff", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff}},
        {"::ffff:192.0.2.1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}},
        {"[::1]", {}},
        {"fe80::1%eth0", {}},
        {"192.0.2", {}},
        {"192.0.2.256", {}},
        {"example.com", {}},
        {"", {}},
        {std::string_view("::1\0x", 5), {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.text));
        const std::optional<IpAddress> ip = http::parseIpAddress(row.text);
        EXPECT_EQ(bytesOf(ip), row.bytes);
        if (ip) {
            EXPECT_EQ(ip->v6, row.bytes.size() == 16);
        }
    }
}

// withoutBrackets drops only a matching outer pair, so "[::1" and "::1]" come back unchanged.
// withoutZone cuts at the first "%" and ignores brackets, which is why "[fe80::1%eth0]" loses its
// closing "]".
TEST(HostPort, StripsBracketsAndZones) {
    const struct {
        std::string_view in, unbracketed, unzoned;
    } rows[] = {
        {"[::1]", "::1", "[::1]"},
        {"[fe80::1%eth0]", "fe80::1%eth0", "[fe80::1"},
        {"fe80::1%eth0", "fe80::1%eth0", "fe80::1"},
        {"fe80::1%a%b", "fe80::1%a%b", "fe80::1"},
        {"[]", "", "[]"},
        {"[::1", "[::1", "[::1"},
        {"::1]", "::1]", "::1]"},
        {"[", "[", "["},
        {"example.com", "example.com", "example.com"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.in));
        EXPECT_EQ(http::withoutBrackets(row.in), row.unbracketed);
        EXPECT_EQ(http::withoutZone(row.in), row.unzoned);
    }
}

// A port is split off after a bracketed host only when "]:" follows and no further colon appears.
// Unbracketed text with two or more colons is all host. A trailing ":" gives an empty port, which
// is distinct from having no port.
TEST(HostPort, SplitsHostAndPort) {
    const struct {
        std::string_view text, host;
        std::optional<std::string_view> port;
    } rows[] = {
        {"example.com:80", "example.com", "80"},
        {"example.com:", "example.com", ""},
        {"example.com", "example.com", std::nullopt},
        {"192.0.2.1:443", "192.0.2.1", "443"},
        {"[::1]:8080", "[::1]", "8080"},
        {"[::1]:", "[::1]", ""},
        {"[::1]", "[::1]", std::nullopt},
        {"::1", "::1", std::nullopt},  // a bare IPv6 address has no port
        {"2001:db8::1:80", "2001:db8::1:80", std::nullopt},
        {"[::1]x:80", "[::1]x:80", std::nullopt},
        {"[::1]:80:90", "[::1]:80:90", std::nullopt},
        {"[::1:80", "[::1:80", std::nullopt},
        {"[::1]]:80", "[::1]]:80", std::nullopt},  // the host ends at the first "]"
        {":80", "", "80"},
        {"", "", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.text));
        const http::HostPortText split = http::splitHostPort(row.text);
        EXPECT_EQ(split.host, row.host);
        EXPECT_EQ(split.port, row.port);
    }
}

}  // namespace
