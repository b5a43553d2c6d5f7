// The handshake messages of the TLS 1.0-1.2 client: the ClientHello we
// send, byte for byte, the few small messages of our second flight, and
// readers for what a server sends. The readers check structure only (every
// length-prefixed block used up exactly); what the values mean and whether
// they are acceptable is the engine's business.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tls {

enum HandshakeType : uint8_t {
    helloRequest = 0,
    clientHello = 1,
    serverHello = 2,
    certificate = 11,
    serverKeyExchange = 12,
    certificateRequest = 13,
    serverHelloDone = 14,
    clientKeyExchange = 16,
    finished = 20,
    certificateStatus = 22,
    nextProtocol = 67,
};

enum ExtensionType : uint16_t {
    serverNameExtension = 0,
    statusRequestExtension = 5,
    supportedGroupsExtension = 10,
    pointFormatsExtension = 11,
    signatureAlgorithmsExtension = 13,
    alpnExtension = 16,
    certificateTimestampExtension = 18,
    npnExtension = 13172,
    renegotiationInfoExtension = 65281,
};

constexpr size_t kRandomLength = 32;
using HelloRandom = std::array<uint8_t, kRandomLength>;

// The name that goes in server_name: `serverName` without one trailing
// ".", or empty when it is an IP literal (IPv6 also in brackets or with a
// zone), which gets no server_name.
std::string sniName(std::string_view serverName);

// Whether we offer the extension `type` (server_name only with a name),
// the named group, the TLS 1.2 signature scheme.
bool offersExtension(uint16_t type, bool withServerName);
bool offersGroup(uint16_t group);
bool offersScheme(uint16_t scheme);

// The whole ClientHello message (its 4-byte header included). `protocols`,
// in order of preference, is the ALPN list and must not be empty. Fails
// when a name does not fit its length field.
Result<std::vector<uint8_t>> clientHelloMessage(const HelloRandom& random, std::string_view sniName,
                                                std::span<const std::string> protocols, bool aesHardware);

// Appends a handshake message: type, 24-bit length, body.
void appendHandshake(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> body);

// The body of NextProtocol: the protocol, then padding to a multiple of 32.
std::vector<uint8_t> nextProtocolBody(std::string_view protocol);

struct Extension {
    uint16_t type;
    std::span<const uint8_t> data;
};

struct ServerHelloMessage {
    uint16_t version = 0;
    HelloRandom random{};
    uint16_t suite = 0;
    uint8_t compression = 0;
    std::vector<Extension> extensions;  // each type at most once
};

struct ServerKeyExchangeMessage {
    uint8_t curveType = 0;
    uint16_t group = 0;
    std::span<const uint8_t> point;
    std::span<const uint8_t> params;  // curve type through point, as signed
    uint16_t scheme = 0;              // TLS 1.2 only; 0 before
    std::span<const uint8_t> signature;
};

// Each reader fails with "tls: malformed <message>" and decode_error.
// Spans point into `body`.
Result<ServerHelloMessage> readServerHello(std::span<const uint8_t> body);
Result<std::vector<std::span<const uint8_t>>> readCertificate(std::span<const uint8_t> body);
Result<void> readCertificateStatus(std::span<const uint8_t> body);
Result<ServerKeyExchangeMessage> readServerKeyExchange(std::span<const uint8_t> body, uint16_t version);
Result<void> readCertificateRequest(std::span<const uint8_t> body, uint16_t version);

// Extension contents of a ServerHello: the one protocol ALPN selected, the
// protocols NPN advertises, the point formats.
Result<std::string> readAlpn(std::span<const uint8_t> data);
Result<std::vector<std::string>> readNpn(std::span<const uint8_t> data);
Result<std::vector<uint8_t>> readPointFormats(std::span<const uint8_t> data);

}  // namespace tls
