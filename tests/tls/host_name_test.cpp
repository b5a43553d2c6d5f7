/*
 * Checks checkHostName against a table. Each row issues a fresh leaf certificate through
 * pki::issue with the row's common name, DNS names and IP entries. It then calls checkHostName
 * with the server name and hands the verdict and the expected error text to pki::expectVerdict.
 * The rows cover wildcards, ASCII case and one trailing dot. They also cover the common name,
 * which is used only when the certificate has no alternative names at all, and IP literals, which
 * are matched against IP entries alone, including IPv4-mapped and bracketed IPv6 forms.
 */
#include "tls/host_name.h"

#include <gtest/gtest.h>

#include "test_pki.h"

namespace tls {
namespace {

// One row. Expected texts show DNS names as written but IP entries in canonical form, so
// 2001:db8:0::1 appears as 2001:db8::1 and [2001:db8::2] loses its brackets.
struct HostCase {
    const char* name;
    std::string commonName;
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses;
    std::string serverName;
    std::string failure;  // empty when it matches
};

// clang-format off
const HostCase hostCases[] = {
    {"wildcard one label more", "", {"*.example.com"}, {}, "www.example.com", ""},
    {"wildcard not the domain itself", "", {"*.example.com"}, {}, "example.com",
     "x509: certificate is valid for *.example.com, not example.com"},
    {"wildcard not two labels deeper", "", {"*.example.com"}, {}, "a.b.example.com",
     "x509: certificate is valid for *.example.com, not a.b.example.com"},
    {"star only as a whole label", "", {"w*.example.com"}, {}, "www.example.com",
     "x509: certificate is valid for w*.example.com, not www.example.com"},
    {"star only leftmost", "", {"www.*.com"}, {}, "www.example.com",
     "x509: certificate is valid for www.*.com, not www.example.com"},
    {"ASCII case ignored on both sides", "", {"WWW.Example.COM"}, {}, "www.EXAMPLE.com", ""},
    {"one trailing dot in the certificate", "", {"example.com."}, {}, "example.com", ""},
    {"one trailing dot in the server name", "", {"example.com"}, {}, "Example.com.", ""},
    {"only one trailing dot removed", "", {"example.com"}, {}, "example.com..",
     "x509: certificate is valid for example.com, not example.com.."},
    {"names shown as written, joined", "", {"A.test.", "*.b.test"}, {}, "c.test",
     "x509: certificate is valid for A.test., *.b.test, not c.test"},
    {"an empty name never matches", "", {"."}, {}, ".", "x509: certificate is valid for ., not ."},
    {"common name without alternative names", "example.com", {}, {}, "example.com", ""},
    {"common name ignored beside DNS names", "example.com", {"other.com"}, {}, "example.com",
     "x509: certificate is valid for other.com, not example.com"},
    {"common name ignored beside IP entries only", "example.com", {}, {"10.0.0.1"}, "example.com",
     "x509: certificate is not valid for any names, but wanted to match example.com"},
    {"no names at all", "", {}, {}, "example.com",
     "x509: certificate is not valid for any names, but wanted to match example.com"},
    {"IPv4 literal", "", {"example.com"}, {"10.0.0.1"}, "10.0.0.1", ""},
    {"IPv4 literal and its IPv4-mapped entry", "", {}, {"::ffff:10.0.0.1"}, "10.0.0.1", ""},
    {"IPv6 literal", "", {}, {"10.0.0.1", "2001:db8::1"}, "2001:db8::1", ""},
    {"IPv6 literal in brackets", "", {}, {"::1"}, "[::1]", ""},
    {"IP literal against other addresses", "", {}, {"2001:db8:0::1", "10.0.0.1"}, "[2001:db8::2]",
     "x509: certificate is valid for 2001:db8::1, 10.0.0.1, not 2001:db8::2"},
    {"IP literal never against DNS names", "", {"10.0.0.1"}, {}, "10.0.0.1",
     "x509: cannot validate certificate for 10.0.0.1 because it doesn't contain any IP SANs"},
    {"IP literal never against the common name", "::1", {}, {}, "[::1]",
     "x509: cannot validate certificate for ::1 because it doesn't contain any IP SANs"},
};
// clang-format on

TEST(CheckHostName, Table) {
    for (const HostCase& c : hostCases) {
        // All rows run in one test, so SCOPED_TRACE tags each failure with its row's name.
        SCOPED_TRACE(c.name);
        // Only the three name fields come from the row; each row gets its own leaf.
        const pki::Issued leaf =
            pki::issue({.commonName = c.commonName, .dnsNames = c.dnsNames, .ipAddresses = c.ipAddresses});
        // leaf holds the certificate until the iteration ends, so the raw pointer from get() stays
        // valid for the call.
        pki::expectVerdict(checkHostName(leaf.certificate.get(), c.serverName), c.failure);
    }
}

}  // namespace
}  // namespace tls
