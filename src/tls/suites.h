// The cipher suites we offer and what each one is made of.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tls {

constexpr uint16_t kTls10 = 0x0301;
constexpr uint16_t kTls11 = 0x0302;
constexpr uint16_t kTls12 = 0x0303;

enum class KeyExchange { ecdheRsa, ecdheEcdsa, rsa };
enum class Bulk { aes128Gcm, aes256Gcm, chacha20Poly1305, aes128Cbc, aes256Cbc, tripleDesCbc };
// The TLS 1.2 PRF's hash; TLS 1.0 and 1.1 always use their MD5/SHA-1 PRF.
enum class PrfHash { sha256, sha384 };

struct Suite {
    uint16_t id;
    KeyExchange keyExchange;
    Bulk bulk;
    PrfHash prfHash;
    size_t keyLength;      // bulk cipher key
    size_t fixedIvLength;  // GCM 4, ChaCha20 12, CBC the block size
    size_t macKeyLength;   // HMAC-SHA1 20 for CBC suites, 0 for AEAD ones

    bool aead() const { return macKeyLength == 0; }
};

// The suite we offer under this id, or nullptr.
const Suite* findSuite(uint16_t id);

// The 16 suites in the order we offer them: the AES-GCM suites first when
// the processor has AES instructions, the ChaCha20 ones first otherwise.
std::array<uint16_t, 16> offeredSuites(bool aesHardware);

// CPUID leaf 1 ECX bit 25 on x86; the AES capability on arm64.
bool hasAesHardware();

}  // namespace tls
