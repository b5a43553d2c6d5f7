// The public-key steps of the handshake: our ECDHE share and the shared
// secret, the RSA-encrypted premaster secret, and the check of a server's
// signature.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "tls/openssl_ptr.h"

namespace tls {

enum Group : uint16_t { x25519 = 29, secp256r1 = 23, secp384r1 = 24, secp521r1 = 25 };

// One ephemeral key pair on an offered group.
class EcdheKey {
public:
    // A fresh key on `group`, one of the four above.
    static Result<EcdheKey> generate(uint16_t group);
    // Our share as it goes in ClientKeyExchange: 32 bytes for X25519, an
    // uncompressed point otherwise.
    const std::vector<uint8_t>& publicShare() const { return share_; }
    // The shared secret with the server's share; an invalid share (wrong
    // length, not on the curve, the all-zero X25519 result) fails with
    // illegal_parameter as code.
    Result<std::vector<uint8_t>> sharedSecret(std::span<const uint8_t> serverShare) const;

private:
    uint16_t group_ = 0;
    PkeyPtr key_;
    std::vector<uint8_t> share_;
};

// The 48-byte premaster secret, client version first, encrypted with the
// server's RSA key (PKCS #1 v1.5) as ClientKeyExchange carries it.
Result<std::vector<uint8_t>> encryptPremaster(EVP_PKEY* serverKey, std::span<const uint8_t> premaster);

// Whether `signature` by `key` over `data` holds. In TLS 1.2 `scheme` is
// the SignatureAndHashAlgorithm the server named (hash byte, then signature
// byte, e.g. 0x0401); before TLS 1.2 it is 0: RSA then signs MD5 || SHA-1,
// ECDSA signs SHA-1.
bool verifySignature(EVP_PKEY* key, uint16_t scheme, std::span<const uint8_t> data, std::span<const uint8_t> signature);

}  // namespace tls
