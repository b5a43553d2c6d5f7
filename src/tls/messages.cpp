/*
 * Writes the client's handshake messages (ClientHello, the handshake header and the NextProtocol
 * body) and reads the server's handshake messages and the ServerHello extensions the engine uses.
 * Each reader walks its body with a ByteReader whose failure sticks, so the steps go on unchecked
 * and a single failed() test at the end turns any short, long or bad length into a decode_error
 * "malformed" error. The spans the readers return point into the body they were given, so that
 * body must outlive them.
 */
#include "tls/messages.h"

#include <algorithm>

#include "base/byte_reader.h"
#include "base/byte_writer.h"
#include "http/host_port.h"
#include "tls/alert.h"
#include "tls/key_exchange.h"
#include "tls/suites.h"

namespace tls {

namespace {

// Offered in this order in supported_groups and signature_algorithms; each scheme is a hash byte
// then a signature byte, e.g. 0x0401 is SHA-256 with RSA and 0x0203 SHA-1 with ECDSA.
constexpr uint16_t kGroups[] = {x25519, secp256r1, secp384r1, secp521r1};
constexpr uint16_t kSchemes[] = {0x0401, 0x0403, 0x0501, 0x0503, 0x0201, 0x0203};
constexpr uint8_t kOcsp = 1;

Error malformed(std::string_view message) {
    return peerFailure("tls: malformed " + std::string(message) + " message", decodeError);
}

std::string textOf(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

// One trailing dot is dropped, so "example.com." is sent as "example.com"; an IP literal, even in
// brackets or with a zone such as "[fe80::1%eth0]", gives the empty string, which means no
// server_name extension.
std::string sniName(std::string_view serverName) {
    if (serverName.ends_with('.')) serverName.remove_suffix(1);
    const bool ipLiteral = http::parseIpAddress(http::withoutZone(http::withoutBrackets(serverName))).has_value();
    return ipLiteral ? std::string() : std::string(serverName);
}

// Whether the ClientHello carried this extension type, so the caller can refuse any other in the
// ServerHello; server_name counts only when it was actually sent.
bool offersExtension(uint16_t type, bool withServerName) {
    switch (type) {
    case serverNameExtension: return withServerName;
    case statusRequestExtension:
    case supportedGroupsExtension:
    case pointFormatsExtension:
    case signatureAlgorithmsExtension:
    case alpnExtension:
    case certificateTimestampExtension:
    case npnExtension:
    case renegotiationInfoExtension: return true;
    default: return false;
    }
}

bool offersGroup(uint16_t group) { return std::ranges::find(kGroups, group) != std::end(kGroups); }

bool offersScheme(uint16_t scheme) { return std::ranges::find(kSchemes, scheme) != std::end(kSchemes); }

// The whole message with its type and 24-bit length; the server name and the protocol names are
// the only inputs of variable length, so a writer failure is reported as one of them being too
// long.
Result<std::vector<uint8_t>> clientHelloMessage(const HelloRandom& random, std::string_view sniName,
                                                std::span<const std::string> protocols, bool aesHardware) {
    std::vector<uint8_t> out;
    ByteWriter w(out);
    const auto extension = [&w](uint16_t type, auto&& data) {
        w.u16(type);
        w.block16(data);
    };
    const auto empty = [] {};
    w.u8(clientHello);
    w.block24([&] {
        w.u16(kTls12);
        w.bytes(random);
        w.u8(0);  // no session to resume
        w.block16([&] {
            for (const uint16_t suite : offeredSuites(aesHardware)) w.u16(suite);
        });
        // Only the null compression method.
        w.block8([&] { w.u8(0); });
        w.block16([&] {
            // NPN goes out with an empty body; the server answers with its own list.
            extension(npnExtension, empty);
            if (!sniName.empty())
                extension(serverNameExtension, [&] {
                    w.block16([&] {
                        w.u8(0);  // host_name
                        w.block16([&] { w.bytes(sniName); });
                    });
                });
            // An OCSP request with no responder list and no request extensions.
            extension(statusRequestExtension, [&] {
                w.u8(kOcsp);
                w.block16(empty);  // responders
                w.block16(empty);  // request extensions
            });
            extension(supportedGroupsExtension, [&] {
                w.block16([&] {
                    for (const uint16_t g : kGroups) w.u16(g);
                });
            });
            // Only uncompressed points, the one form the key exchange accepts.
            extension(pointFormatsExtension, [&] { w.block8([&] { w.u8(0); }); });
            extension(signatureAlgorithmsExtension, [&] {
                w.block16([&] {
                    for (const uint16_t s : kSchemes) w.u16(s);
                });
            });
            // An empty renegotiated_connection, as on a first handshake.
            extension(renegotiationInfoExtension, [&] { w.block8(empty); });
            extension(alpnExtension, [&] {
                w.block16([&] {
                    for (const std::string& p : protocols) w.block8([&] { w.bytes(p); });
                });
            });
            extension(certificateTimestampExtension, empty);
        });
    });
    if (w.failed()) return failure("tls: server name or protocol name too long for ClientHello");
    return out;
}

void appendHandshake(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> body) {
    ByteWriter w(out);
    w.u8(type);
    w.block24([&] { w.bytes(body); });
}

// The padding makes both blocks together a multiple of 32 bytes and is never empty: for "h2", (2 +
// 2) % 32 = 4, so 28 zero bytes follow and the body is 4 + 28 = 32 bytes.
std::vector<uint8_t> nextProtocolBody(std::string_view protocol) {
    std::vector<uint8_t> out;
    ByteWriter w(out);
    w.block8([&] { w.bytes(protocol); });
    w.block8([&] { out.resize(out.size() + 32 - (protocol.size() + 2) % 32); });
    return out;
}

Result<ServerHelloMessage> readServerHello(std::span<const uint8_t> body) {
    ByteReader r(body);
    ServerHelloMessage hello;
    hello.version = r.u16();
    const std::span<const uint8_t> random = r.bytes(kRandomLength);
    std::copy(random.begin(), random.end(), hello.random.begin());
    // The session id is read and dropped, since no session is ever resumed.
    r.block8([](ByteReader& session) { session.bytes(session.remaining()); });
    hello.suite = r.u16();
    hello.compression = r.u8();
    // A hello without extensions may end here.
    if (!r.empty())
        r.block16([&](ByteReader& list) {
            while (!list.empty() && !list.failed()) {
                const uint16_t type = list.u16();
                // The check runs before the push, so the second extension of a type fails the list
                // while the first is still accepted.
                const bool repeated =
                    std::ranges::any_of(hello.extensions, [type](const Extension& e) { return e.type == type; });
                list.block16([&](ByteReader& data) { hello.extensions.push_back({type, data.rest()}); });
                if (repeated) list.fail();
            }
        });
    r.expectEnd();
    if (r.failed()) return malformed("ServerHello");
    return hello;
}

// An empty list is not an error here and yields no certificates; an empty entry in the list fails.
Result<std::vector<std::span<const uint8_t>>> readCertificate(std::span<const uint8_t> body) {
    ByteReader r(body);
    std::vector<std::span<const uint8_t>> certificates;
    r.block24([&](ByteReader& list) {
        while (!list.empty() && !list.failed())
            list.block24([&](ByteReader& der) {
                if (der.empty()) der.fail();
                certificates.push_back(der.rest());
            });
    });
    r.expectEnd();
    if (r.failed()) return malformed("Certificate");
    return certificates;
}

Result<void> readCertificateStatus(std::span<const uint8_t> body) {
    ByteReader r(body);
    if (r.u8() != kOcsp) r.fail();
    // The response must not be empty, but its contents are not read.
    r.block24([](ByteReader& response) {
        if (response.empty()) response.fail();
        response.rest();
    });
    r.expectEnd();
    if (r.failed()) return malformed("CertificateStatus");
    return {};
}

Result<ServerKeyExchangeMessage> readServerKeyExchange(std::span<const uint8_t> body, uint16_t version) {
    ByteReader r(body);
    ServerKeyExchangeMessage m;
    m.curveType = r.u8();
    m.group = r.u16();
    r.block8([&](ByteReader& point) { m.point = point.rest(); });
    // The bytes read so far, which are curve type, group and point, are what the signature covers:
    // for an X25519 share this is 1 + 2 + 1 + 32 = 36 bytes.
    m.params = body.first(body.size() - r.remaining());
    // Before TLS 1.2 there is no scheme field, so the field keeps its default.
    if (version >= kTls12) m.scheme = r.u16();
    r.block16([&](ByteReader& signature) { m.signature = signature.rest(); });
    r.expectEnd();
    if (r.failed() || m.point.empty()) return malformed("ServerKeyExchange");
    return m;
}

// The request is only checked for its form: certificate types must not be empty, in TLS 1.2 the
// schemes must be non-empty and of even length, and the authority list may be empty.
Result<void> readCertificateRequest(std::span<const uint8_t> body, uint16_t version) {
    ByteReader r(body);
    const auto nonEmpty = [](ByteReader& list) {
        if (list.empty()) list.fail();
        list.rest();
    };
    r.block8(nonEmpty);  // certificate types
    if (version >= kTls12)
        r.block16([&](ByteReader& schemes) {
            if (schemes.remaining() % 2 != 0) schemes.fail();
            nonEmpty(schemes);
        });
    r.block16([](ByteReader& authorities) {
        while (!authorities.empty() && !authorities.failed())
            authorities.block16([](ByteReader& name) { name.rest(); });
    });
    r.expectEnd();
    if (r.failed()) return malformed("CertificateRequest");
    return {};
}

Result<std::string> readAlpn(std::span<const uint8_t> data) {
    ByteReader r(data);
    std::string protocol;
    // Only the first name of the list is taken, and an empty name fails.
    r.block16([&](ByteReader& list) { list.block8([&](ByteReader& name) { protocol = textOf(name.rest()); }); });
    r.expectEnd();
    if (r.failed() || protocol.empty()) return malformed("ServerHello");
    return protocol;
}

// Names are read until the data ends; empty data gives an empty list, which is returned without
// error.
Result<std::vector<std::string>> readNpn(std::span<const uint8_t> data) {
    ByteReader r(data);
    std::vector<std::string> protocols;
    while (!r.empty() && !r.failed()) r.block8([&](ByteReader& name) { protocols.push_back(textOf(name.rest())); });
    if (r.failed()) return malformed("ServerHello");
    return protocols;
}

Result<std::vector<uint8_t>> readPointFormats(std::span<const uint8_t> data) {
    ByteReader r(data);
    std::vector<uint8_t> formats;
    r.block8([&](ByteReader& list) {
        const std::span<const uint8_t> all = list.rest();
        formats.assign(all.begin(), all.end());
    });
    r.expectEnd();
    // A non-empty list is required; the caller decides whether uncompressed is among the formats.
    if (r.failed() || formats.empty()) return malformed("ServerHello");
    return formats;
}

}  // namespace tls
