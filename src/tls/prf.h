// The TLS pseudo-random functions and the handshake transcript hash.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tls/suites.h"

namespace tls {

// PRF(secret, label, seed) cut to `length` bytes: the MD5/SHA-1 PRF for
// TLS 1.0 and 1.1, P_SHA256 or P_SHA384 for TLS 1.2.
Result<std::vector<uint8_t>> prf(uint16_t version, PrfHash hash, std::span<const uint8_t> secret,
                                 std::string_view label, std::span<const uint8_t> seed, size_t length);

// The hash of the handshake messages that Finished covers: MD5 || SHA-1
// before TLS 1.2, the PRF's hash in TLS 1.2.
Result<std::vector<uint8_t>> transcriptHash(uint16_t version, PrfHash hash, std::span<const uint8_t> messages);

}  // namespace tls
