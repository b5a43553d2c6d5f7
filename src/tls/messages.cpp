#include "tls/messages.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/byte_reader.h"
#include "tls/alert.h"
#include "tls/key_exchange.h"
#include "tls/suites.h"

namespace tls {

namespace {

// Big-endian fields and blocks behind a length, which is filled in once
// the block is written.
class Writer {
public:
    explicit Writer(std::vector<uint8_t>& out) : out_(out) {}

    void u8(uint8_t v) { out_.push_back(v); }
    void u16(uint16_t v) { put(v, 2); }
    void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    void text(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }

    template <class F> void block(size_t lengthBytes, F&& write) {
        const size_t at = out_.size();
        out_.resize(at + lengthBytes);
        write();
        size_t length = out_.size() - at - lengthBytes;
        for (size_t i = lengthBytes; i-- > 0; length >>= 8) out_[at + i] = uint8_t(length);
    }

private:
    void put(uint32_t v, size_t n) {
        for (size_t i = n; i-- > 0;) out_.push_back(uint8_t(v >> (8 * i)));
    }

    std::vector<uint8_t>& out_;
};

constexpr uint16_t kGroups[] = {x25519, secp256r1, secp384r1, secp521r1};
constexpr uint16_t kSchemes[] = {0x0401, 0x0403, 0x0501, 0x0503, 0x0201, 0x0203};
constexpr uint8_t kOcsp = 1;

bool isIpLiteral(std::string name) {
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    name = name.substr(0, name.find('%'));
    uint8_t address[16];
    return inet_pton(AF_INET, name.c_str(), address) == 1 || inet_pton(AF_INET6, name.c_str(), address) == 1;
}

Error malformed(std::string_view message) {
    return peerFailure("tls: malformed " + std::string(message) + " message", decodeError);
}

std::string textOf(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

std::string sniName(std::string_view serverName) {
    if (serverName.ends_with('.')) serverName.remove_suffix(1);
    std::string name(serverName);
    return isIpLiteral(name) ? std::string() : name;
}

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

std::vector<uint8_t> clientHelloMessage(const HelloRandom& random, std::string_view sniName,
                                        std::span<const std::string> protocols, bool aesHardware) {
    std::vector<uint8_t> out;
    Writer w(out);
    const auto extension = [&w](uint16_t type, auto&& data) {
        w.u16(type);
        w.block(2, data);
    };
    const auto empty = [] {};
    w.u8(clientHello);
    w.block(3, [&] {
        w.u16(kTls12);
        w.bytes(random);
        w.u8(0);  // no session to resume
        w.block(2, [&] {
            for (const uint16_t suite : offeredSuites(aesHardware)) w.u16(suite);
        });
        w.block(1, [&] { w.u8(0); });
        w.block(2, [&] {
            extension(npnExtension, empty);
            if (!sniName.empty())
                extension(serverNameExtension, [&] {
                    w.block(2, [&] {
                        w.u8(0);  // host_name
                        w.block(2, [&] { w.text(sniName); });
                    });
                });
            extension(statusRequestExtension, [&] {
                w.u8(kOcsp);
                w.block(2, empty);  // responders
                w.block(2, empty);  // request extensions
            });
            extension(supportedGroupsExtension, [&] {
                w.block(2, [&] {
                    for (const uint16_t g : kGroups) w.u16(g);
                });
            });
            extension(pointFormatsExtension, [&] { w.block(1, [&] { w.u8(0); }); });
            extension(signatureAlgorithmsExtension, [&] {
                w.block(2, [&] {
                    for (const uint16_t s : kSchemes) w.u16(s);
                });
            });
            extension(renegotiationInfoExtension, [&] { w.block(1, empty); });
            extension(alpnExtension, [&] {
                w.block(2, [&] {
                    for (const std::string& p : protocols) w.block(1, [&] { w.text(p); });
                });
            });
            extension(certificateTimestampExtension, empty);
        });
    });
    return out;
}

void appendHandshake(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> body) {
    Writer w(out);
    w.u8(type);
    w.block(3, [&] { w.bytes(body); });
}

std::vector<uint8_t> nextProtocolBody(std::string_view protocol) {
    std::vector<uint8_t> out;
    Writer w(out);
    w.block(1, [&] { w.text(protocol); });
    w.block(1, [&] { out.resize(out.size() + 32 - (protocol.size() + 2) % 32); });
    return out;
}

Result<ServerHelloMessage> readServerHello(std::span<const uint8_t> body) {
    ByteReader r(body);
    ServerHelloMessage hello;
    hello.version = r.u16();
    const std::span<const uint8_t> random = r.bytes(kRandomLength);
    std::copy(random.begin(), random.end(), hello.random.begin());
    r.block8([](ByteReader& session) { session.bytes(session.remaining()); });
    hello.suite = r.u16();
    hello.compression = r.u8();
    // A hello without extensions may end here.
    if (!r.empty())
        r.block16([&](ByteReader& list) {
            while (!list.empty() && !list.failed()) {
                const uint16_t type = list.u16();
                const bool repeated = std::ranges::any_of(hello.extensions,
                                                          [type](const Extension& e) { return e.type == type; });
                list.block16([&](ByteReader& data) { hello.extensions.push_back({type, data.rest()}); });
                if (repeated) list.fail();
            }
        });
    r.expectEnd();
    if (r.failed()) return malformed("ServerHello");
    return hello;
}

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
    m.params = body.first(body.size() - r.remaining());
    if (version >= kTls12) m.scheme = r.u16();
    r.block16([&](ByteReader& signature) { m.signature = signature.rest(); });
    r.expectEnd();
    if (r.failed() || m.point.empty()) return malformed("ServerKeyExchange");
    return m;
}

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
    r.block16([&](ByteReader& list) {
        list.block8([&](ByteReader& name) { protocol = textOf(name.rest()); });
    });
    r.expectEnd();
    if (r.failed() || protocol.empty()) return malformed("ServerHello");
    return protocol;
}

Result<std::vector<std::string>> readNpn(std::span<const uint8_t> data) {
    ByteReader r(data);
    std::vector<std::string> protocols;
    while (!r.empty() && !r.failed())
        r.block8([&](ByteReader& name) { protocols.push_back(textOf(name.rest())); });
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
    if (r.failed() || formats.empty()) return malformed("ServerHello");
    return formats;
}

}  // namespace tls
