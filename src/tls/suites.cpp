// The suite table and the processor-dependent offer order: with AES
// instructions AES-GCM is fastest, without them ChaCha20-Poly1305 is.
#include "tls/suites.h"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace tls {

namespace {

using enum KeyExchange;
using enum Bulk;
using enum PrfHash;

// TLS 1.2 uses SHA-256 for the PRF of every suite here but the
// AES-256-GCM ones, which name SHA-384.
constexpr Suite kSuites[] = {
    {0xC02F, ecdheRsa, aes128Gcm, sha256, 16, 4, 0},
    {0xC030, ecdheRsa, aes256Gcm, sha384, 32, 4, 0},
    {0xC02B, ecdheEcdsa, aes128Gcm, sha256, 16, 4, 0},
    {0xC02C, ecdheEcdsa, aes256Gcm, sha384, 32, 4, 0},
    {0xCCA8, ecdheRsa, chacha20Poly1305, sha256, 32, 12, 0},
    {0xCCA9, ecdheEcdsa, chacha20Poly1305, sha256, 32, 12, 0},
    {0xC013, ecdheRsa, aes128Cbc, sha256, 16, 16, 20},
    {0xC009, ecdheEcdsa, aes128Cbc, sha256, 16, 16, 20},
    {0xC014, ecdheRsa, aes256Cbc, sha256, 32, 16, 20},
    {0xC00A, ecdheEcdsa, aes256Cbc, sha256, 32, 16, 20},
    {0x009C, rsa, aes128Gcm, sha256, 16, 4, 0},
    {0x009D, rsa, aes256Gcm, sha384, 32, 4, 0},
    {0x002F, rsa, aes128Cbc, sha256, 16, 16, 20},
    {0x0035, rsa, aes256Cbc, sha256, 32, 16, 20},
    {0xC012, ecdheRsa, tripleDesCbc, sha256, 24, 8, 20},
    {0x000A, rsa, tripleDesCbc, sha256, 24, 8, 20},
};

bool probeAesHardware() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_AES);
#elif defined(__aarch64__)
    return (getauxval(AT_HWCAP) & HWCAP_AES) != 0;
#else
    return false;
#endif
}

}  // namespace

const Suite* findSuite(uint16_t id) {
    for (const Suite& s : kSuites)
        if (s.id == id) return &s;
    return nullptr;
}

std::array<uint16_t, 16> offeredSuites(bool aesHardware) {
    std::array<uint16_t, 16> ids;
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = kSuites[i].id;
    // The table holds the AES order; without AES the two ChaCha20 suites
    // move ahead of the four GCM ones.
    if (!aesHardware) std::rotate(ids.begin(), ids.begin() + 4, ids.begin() + 6);
    return ids;
}

// Asked once: under a hypervisor cpuid traps, and every handshake wants it.
bool hasAesHardware() {
    static const bool has = probeAesHardware();
    return has;
}

}  // namespace tls
