// The TLS PRFs through libcrypto's TLS1-PRF key derivation: with the
// MD5-SHA1 digest it is the TLS 1.0/1.1 PRF (P_MD5 xor P_SHA1 over the two
// halves of the secret), with SHA-256 or SHA-384 the TLS 1.2 one.
#include "tls/prf.h"

#include <memory>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "tls/crypto_call.h"

namespace tls {

namespace {

// Before TLS 1.2 the hash choice is ignored and MD5-SHA1 is used. From TLS 1.2, sha384 picks
// SHA-384 and any other value picks SHA-256.
const EVP_MD* prfDigest(uint16_t version, PrfHash hash) {
    if (version < kTls12) return EVP_md5_sha1();
    return hash == PrfHash::sha384 ? EVP_sha384() : EVP_sha256();
}

using KdfPtr = std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)>;
using KdfContextPtr = std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)>;

}  // namespace

Result<std::vector<uint8_t>> prf(uint16_t version, PrfHash hash, std::span<const uint8_t> secret,
                                 std::string_view label, std::span<const uint8_t> seed, size_t length) {
    // Fetched once per process and reused. A failed fetch leaves the static null, so every later
    // call fails at the next check.
    static const KdfPtr kdf(EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr), &EVP_KDF_free);
    if (!kdf) return internalFailure("tls: EVP_KDF_fetch failed");
    const KdfContextPtr ctx(allocated(EVP_KDF_CTX_new(kdf.get())), &EVP_KDF_CTX_free);
    // The KDF takes label and seed as one seed value. For example, the label "master secret" (13
    // bytes) plus 64 bytes of randoms gives a 77-byte seed.
    std::vector<uint8_t> labelAndSeed(label.begin(), label.end());
    labelAndSeed.insert(labelAndSeed.end(), seed.begin(), seed.end());
    // These parameters point at the digest name, secret and labelAndSeed without copying them, so
    // each must stay alive through EVP_KDF_derive.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                         const_cast<char*>(EVP_MD_get0_name(prfDigest(version, hash))), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, labelAndSeed.data(), labelAndSeed.size()),
        OSSL_PARAM_construct_end(),
    };
    std::vector<uint8_t> out(length);
    if (Result<void> r = checked(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params), "EVP_KDF_derive"); !r)
        return r.error();
    return out;
}

// Uses the PRF's digest choice over all messages in one call. The result is 36 bytes (MD5 16 +
// SHA-1 20) before TLS 1.2, and 32 or 48 bytes in TLS 1.2.
Result<std::vector<uint8_t>> transcriptHash(uint16_t version, PrfHash hash, std::span<const uint8_t> messages) {
    const EVP_MD* md = prfDigest(version, hash);
    std::vector<uint8_t> out(EVP_MD_get_size(md));
    unsigned int size = 0;
    if (Result<void> r =
            checked(EVP_Digest(messages.data(), messages.size(), out.data(), &size, md, nullptr), "EVP_Digest");
        !r)
        return r.error();
    return out;
}

}  // namespace tls
