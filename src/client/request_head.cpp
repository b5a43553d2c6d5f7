/*
 * Builds the bytes of the client's request heads as plain strings. appendStart writes the request
 * line, "Host" and "User-Agent" that every head begins with. requestHead then adds the request's
 * sorted fields and the fields the connection adds, and connectRequest adds only proxy
 * credentials. base64 feeds OpenSSL's EVP_EncodeBlock in slices for the Basic credentials.
 * hostFieldValue cuts, converts and unzones a host for the "Host" value. tunnelAnswer judges a
 * CONNECT's response head.
 */
#include "client/request_head.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>

#include "http/field_writer.h"

namespace client {

namespace {

// "Host" and "User-Agent" always come straight after the request line, so every head built here
// starts the same way.
void appendStart(std::string& out, std::string_view method, std::string_view target, std::string_view host) {
    out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    http::appendField(out, "Host", host);
    http::appendField(out, "User-Agent", std::string(kProductName) + "/1.1");
}

// An empty string means no credentials, and then no field is written at all.
void appendProxyAuthorization(std::string& out, std::string_view credentials) {
    if (!credentials.empty()) http::appendField(out, "Proxy-Authorization", credentials);
}

// "[fe80::1%eth0]:80" -> "[fe80::1]:80": a zone only means something on
// this machine.
std::string withoutZone(std::string host) {
    if (!host.starts_with('[')) return host;
    const size_t close = host.rfind(']');
    if (close == std::string::npos) return host;
    // Searching back from the closing bracket finds the last "%" before it; only the bytes from
    // "%" up to, but not including, "]" are erased.
    const size_t percent = host.rfind('%', close);
    if (percent != std::string::npos) host.erase(percent, close - percent);
    return host;
}

}  // namespace

std::string base64(std::string_view bytes) {
    // EVP_EncodeBlock takes an int length. Groups of three bytes encode on
    // their own, so a longer input goes in slices of whole groups.
    constexpr size_t slice = size_t(3) << 20;
    // The slice is 3 << 20 = 3145728 bytes, a multiple of 3, so every slice but the last ends on a
    // group boundary and padding can only appear at the very end.
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += slice) {
        const std::string_view in = bytes.substr(i, slice);
        // Four digits per group begun, and the NUL it writes after them.
        std::string digits((in.size() + 2) / 3 * 4 + 1, '\0');
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(digits.data()),
                                            reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
        // `written` counts the digits without the NUL, so the NUL never reaches `out`.
        out.append(digits, 0, size_t(written));
    }
    return out;
}

std::string basicCredentials(std::string_view user, std::string_view password) {
    return "Basic " + base64(std::string(user) + ":" + std::string(password));
}

std::string hostFieldValue(std::string_view host, const ToASCII& toASCII) {
    // With neither a blank nor a "/", find_first_of gives npos and the whole host is kept.
    host = host.substr(0, host.find_first_of(" /"));
    std::string value(host);
    // Only a byte of 0x80 or above starts the conversion; an all-ASCII value skips it.
    if (std::any_of(host.begin(), host.end(), [](char c) { return uint8_t(c) >= 0x80; })) {
        // A single ":" sets a port apart; a name cannot hold more of them.
        const size_t colon = host.find(':');
        // For "bücher.example:8080" the name "bücher.example" is converted and ":8080" appended
        // back; a bracketed IPv6 literal has several colons, so it goes to `toASCII` whole.
        const bool hasPort = colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos;
        const std::optional<std::string> name = toASCII(host.substr(0, hasPort ? colon : std::string_view::npos));
        if (name) value = *name + std::string(hasPort ? host.substr(colon) : std::string_view());
    }
    return withoutZone(std::move(value));
}

std::string requestHead(const http::ClientRequest& request, const ProxyForm& proxy) {
    std::string out;
    const std::string absoluteTarget =
        proxy.absolute ? request.scheme + "://" + request.authority + request.target : std::string();
    appendStart(out, request.method, proxy.absolute ? absoluteTarget : request.target, request.authority);
    http::appendSortedFields(out, request.fields);
    if (request.asksGzip) http::appendField(out, "Accept-Encoding", "gzip");
    appendProxyAuthorization(out, proxy.proxyAuthorization);
    out += "\r\n";
    return out;
}

std::string connectRequest(std::string_view address, std::string_view proxyAuthorization) {
    std::string out;
    appendStart(out, "CONNECT", address, address);
    appendProxyAuthorization(out, proxyAuthorization);
    out += "\r\n";
    return out;
}

Result<void> tunnelAnswer(const ResponseHead& head) {
    // Only exactly 200 opens the tunnel; every other status, other 2xx included, fails.
    if (head.status == 200) return {};
    return peerFailure(head.reason);
}

}  // namespace client
