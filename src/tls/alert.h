// TLS alerts: the codes we send and the descriptions a server's alert is
// reported with. A failure that should reach the server as an alert carries
// it in Error::code, in the TLS alert code space.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace tls {

enum Alert : uint8_t {
    closeNotify = 0,
    unexpectedMessage = 10,
    badRecordMac = 20,
    recordOverflow = 22,
    handshakeFailure = 40,
    badCertificate = 42,
    unsupportedCertificate = 43,
    illegalParameter = 47,
    decodeError = 50,
    decryptError = 51,
    protocolVersion = 70,
    internalError = 80,
    noRenegotiation = 100,
    unsupportedExtension = 110,
};

// The alert's description as failure texts show it: the RFC name with
// blanks ("handshake failure"), spelled out where the RFC abbreviates
// ("bad record MAC", "unknown certificate authority"), "alert(N)" otherwise.
std::string alertDescription(uint8_t code);

constexpr ProtocolCode alertCode(uint8_t alert) { return {CodeSpace::tlsAlert, alert}; }

// A failure the server is to blame for, to be sent to it as `alert`.
using ::peerFailure;
inline Error peerFailure(std::string text, Alert alert) { return ::peerFailure(std::move(text), alertCode(alert)); }

}  // namespace tls
