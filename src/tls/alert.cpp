// Alert descriptions: the TLS names with blanks for underscores, spelled out
// where the registry abbreviates. Codes without a name print as "alert(N)".
#include "tls/alert.h"

#include <utility>

namespace tls {

namespace {

constexpr std::pair<uint8_t, const char*> kNames[] = {
    {0, "close notify"},
    {10, "unexpected message"},
    {20, "bad record MAC"},
    {21, "decryption failed"},
    {22, "record overflow"},
    {30, "decompression failure"},
    {40, "handshake failure"},
    {41, "no certificate"},
    {42, "bad certificate"},
    {43, "unsupported certificate"},
    {44, "revoked certificate"},
    {45, "certificate expired"},
    {46, "unknown certificate"},
    {47, "illegal parameter"},
    {48, "unknown certificate authority"},
    {49, "access denied"},
    {50, "error decoding message"},
    {51, "error decrypting message"},
    {60, "export restriction"},
    {70, "protocol version not supported"},
    {71, "insufficient security level"},
    {80, "internal error"},
    {86, "inappropriate fallback"},
    {90, "user canceled"},
    {100, "no renegotiation"},
    {110, "unsupported extension"},
    {120, "no application protocol"},
};

}  // namespace

std::string alertDescription(uint8_t code) {
    for (const auto& [c, name] : kNames)
        if (c == code) return name;
    return "alert(" + std::to_string(code) + ")";
}

}  // namespace tls
