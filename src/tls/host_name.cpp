// The server name against the certificate, by our own rules rather than
// OpenSSL's: an IP literal matches only an equal IP entry; a name matches a
// DNS entry (or, without a subject alternative name, the subject common
// name) label by label, where a leftmost "*" stands for one label. No
// partial wildcards ("w*.example.com"), no IDNA conversion (the caller's
// names are ASCII already), no name constraints.
#include "tls/host_name.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/x509v3.h>

#include "base/ascii.h"
#include "http/host_port.h"
#include "tls/alert.h"

namespace tls {
namespace {

using Address = std::array<unsigned char, 16>;

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

// IPv4 addresses as IPv4-mapped IPv6 ones, so that both forms compare equal.
std::optional<Address> parseAddress(std::string_view text) {
    const std::optional<http::IpAddress> ip = http::parseIpAddress(text);
    if (!ip) return std::nullopt;
    Address address{};
    if (!ip->v6) address[10] = address[11] = 0xff;
    std::ranges::copy(ip->view(), address.end() - ip->view().size());
    return address;
}

std::string addressText(const ASN1_OCTET_STRING* entry) {
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(ASN1_STRING_length(entry) == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(entry), text, sizeof text);
    return text;
}

std::optional<Address> entryAddress(const ASN1_OCTET_STRING* entry) {
    Address address{};
    const unsigned char* bytes = ASN1_STRING_get0_data(entry);
    switch (ASN1_STRING_length(entry)) {
    case 4:
        address[10] = address[11] = 0xff;
        std::copy(bytes, bytes + 4, address.begin() + 12);
        return address;
    case 16: std::copy(bytes, bytes + 16, address.begin()); return address;
    default: return std::nullopt;
    }
}

struct AltNamesFree {
    void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
using AltNames = std::unique_ptr<GENERAL_NAMES, AltNamesFree>;

AltNames alternativeNames(X509* leaf) {
    return AltNames(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr)));
}

Result<void> matchAddress(X509* leaf, std::string_view shown, const Address& wanted) {
    std::vector<std::string> valid;
    const AltNames names = alternativeNames(leaf);
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        if (name->type != GEN_IPADD) continue;
        const std::optional<Address> address = entryAddress(name->d.iPAddress);
        if (!address) continue;
        if (*address == wanted) return {};
        valid.push_back(addressText(name->d.iPAddress));
    }
    if (valid.empty())
        return peerFailure(
            "x509: cannot validate certificate for " + std::string(shown) + " because it doesn't contain any IP SANs",
            Alert::badCertificate);
    return peerFailure("x509: certificate is valid for " + joined(valid) + ", not " + std::string(shown),
                       Alert::badCertificate);
}

std::string asText(const ASN1_STRING* value) {
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), size_t(ASN1_STRING_length(value)));
}

// The DNS entries when there is a subject alternative name, else the
// subject's common name (the last one, the most specific), as written.
std::vector<std::string> nameCandidates(X509* leaf) {
    std::vector<std::string> candidates;
    if (const AltNames names = alternativeNames(leaf)) {
        for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
            if (name->type == GEN_DNS) candidates.push_back(asText(name->d.dNSName));
        }
        return candidates;
    }
    const X509_NAME* subject = X509_get_subject_name(leaf);
    int last = -1;
    for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) last = i;
    if (last < 0) return candidates;
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last)));
    if (length >= 0) candidates.emplace_back(reinterpret_cast<const char*>(utf8), size_t(length));
    OPENSSL_free(utf8);
    return candidates;
}

std::string normalized(std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    return asciiLower(name);
}

// Both normalized. "*" as the whole leftmost candidate label takes any one
// label; every other label must be equal, so the label counts agree.
bool nameMatches(std::string_view candidate, std::string_view host) {
    if (candidate.empty() || host.empty()) return false;
    for (bool leftmost = true;; leftmost = false) {
        const size_t candidateEnd = candidate.find('.');
        const size_t hostEnd = host.find('.');
        const std::string_view label = candidate.substr(0, candidateEnd);
        if (label != host.substr(0, hostEnd) && !(leftmost && label == "*")) return false;
        if (candidateEnd == std::string_view::npos || hostEnd == std::string_view::npos) return candidateEnd == hostEnd;
        candidate.remove_prefix(candidateEnd + 1);
        host.remove_prefix(hostEnd + 1);
    }
}

Result<void> matchName(X509* leaf, std::string_view serverName) {
    const std::vector<std::string> candidates = nameCandidates(leaf);
    const std::string host = normalized(serverName);
    for (const std::string& candidate : candidates)
        if (nameMatches(normalized(candidate), host)) return {};
    if (candidates.empty())
        return peerFailure(
            "x509: certificate is not valid for any names, but wanted to match " + std::string(serverName),
            Alert::badCertificate);
    return peerFailure("x509: certificate is valid for " + joined(candidates) + ", not " + std::string(serverName),
                       Alert::badCertificate);
}

}  // namespace

Result<void> checkHostName(X509* leaf, std::string_view serverName) {
    const std::string_view literal = http::withoutBrackets(serverName);
    if (const std::optional<Address> address = parseAddress(literal)) return matchAddress(leaf, literal, *address);
    return matchName(leaf, serverName);
}

}  // namespace tls
