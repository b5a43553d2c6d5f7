// The handshake's public-key steps on libcrypto: ECDHE on X25519 and the
// NIST curves with uncompressed points only, the RSA-encrypted premaster
// secret (PKCS #1 v1.5), and the check of a server's RSA PKCS #1 v1.5 or
// ECDSA signature. Not here: RSA-PSS, Ed25519, finite-field Diffie-Hellman,
// compressed points.
#include "tls/key_exchange.h"

#include <algorithm>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <string>

#include "tls/alert.h"
#include "tls/crypto_call.h"

namespace tls {

namespace {

struct GroupInfo {
    uint16_t group;
    const char* name;  // the curve's name in libcrypto
    size_t shareLength;
};

constexpr GroupInfo kGroups[] = {
    {x25519, "X25519", 32},
    {secp256r1, "P-256", 65},
    {secp384r1, "P-384", 97},
    {secp521r1, "P-521", 133},
};

const GroupInfo* findGroup(uint16_t group) {
    for (const GroupInfo& g : kGroups)
        if (g.group == group) return &g;
    return nullptr;
}

constexpr uint8_t kUncompressed = 4;

Error invalidShare() { return peerFailure("tls: invalid server key share", Alert::illegalParameter); }

// The server's share as a public key on `g`; invalidShare() when it is not
// a valid point there.
Result<PkeyPtr> peerKey(const GroupInfo& g, std::span<const uint8_t> share) {
    if (share.size() != g.shareLength) return invalidShare();
    const bool ec = g.group != x25519;
    if (ec && share[0] != kUncompressed) return invalidShare();
    const PkeyContextPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, ec ? "EC" : "X25519", nullptr));
    if (!ctx) return internalFailure("tls: EVP_PKEY_CTX_new_from_name failed");
    if (Result<void> r = checked(EVP_PKEY_fromdata_init(ctx.get()), "EVP_PKEY_fromdata_init"); !r) return r.error();
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(share.data()), share.size()),
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(g.name), 0),
        OSSL_PARAM_construct_end(),
    };
    if (!ec) params[1] = OSSL_PARAM_construct_end();
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) return invalidShare();
    return PkeyPtr(key);
}

}  // namespace

Result<EcdheKey> EcdheKey::generate(uint16_t group) {
    const GroupInfo* g = findGroup(group);
    if (!g) return internalFailure("tls: no key exchange on group " + std::to_string(group));
    EcdheKey key;
    key.group_ = group;
    if (group == x25519) key.key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    else key.key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", g->name));
    if (!key.key_) return internalFailure("tls: EVP_PKEY_Q_keygen failed");
    unsigned char* encoded = nullptr;
    const size_t length = EVP_PKEY_get1_encoded_public_key(key.key_.get(), &encoded);
    if (length == 0) return internalFailure("tls: EVP_PKEY_get1_encoded_public_key failed");
    key.share_.assign(encoded, encoded + length);
    OPENSSL_free(encoded);
    return key;
}

Result<std::vector<uint8_t>> EcdheKey::sharedSecret(std::span<const uint8_t> serverShare) const {
    const Result<PkeyPtr> peer = peerKey(*findGroup(group_), serverShare);
    if (!peer) return peer.error();
    const PkeyContextPtr ctx(allocated(EVP_PKEY_CTX_new(key_.get(), nullptr)));
    if (Result<void> r = checked(EVP_PKEY_derive_init(ctx.get()), "EVP_PKEY_derive_init"); !r) return r.error();
    // Setting the peer checks its key fully (on the curve, in the group).
    if (EVP_PKEY_derive_set_peer(ctx.get(), peer->get()) != 1) return invalidShare();
    size_t length = 0;
    if (Result<void> r = checked(EVP_PKEY_derive(ctx.get(), nullptr, &length), "EVP_PKEY_derive"); !r) return r.error();
    std::vector<uint8_t> secret(length);
    // X25519 with a point of small order gives all zeros, which libcrypto
    // refuses; we refuse it either way.
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1) return invalidShare();
    secret.resize(length);
    if (std::all_of(secret.begin(), secret.end(), [](uint8_t b) { return b == 0; })) return invalidShare();
    return secret;
}

Result<std::vector<uint8_t>> encryptPremaster(EVP_PKEY* serverKey, std::span<const uint8_t> premaster) {
    if (EVP_PKEY_get_base_id(serverKey) != EVP_PKEY_RSA) return internalFailure("tls: the server's key is not RSA");
    const PkeyContextPtr ctx(allocated(EVP_PKEY_CTX_new(serverKey, nullptr)));
    size_t length = 0;
    // A key too small for the padded secret fails here.
    if (EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &length, premaster.data(), premaster.size()) != 1)
        return failure("tls: cannot encrypt the premaster secret to the server's key");
    std::vector<uint8_t> out(length);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &length, premaster.data(), premaster.size()) != 1)
        return failure("tls: cannot encrypt the premaster secret to the server's key");
    out.resize(length);
    return out;
}

namespace {

const EVP_MD* schemeDigest(uint8_t hash) {
    switch (hash) {
    case 2: return EVP_sha1();
    case 4: return EVP_sha256();
    case 5: return EVP_sha384();
    case 6: return EVP_sha512();
    }
    return nullptr;
}

constexpr uint8_t kRsaSignature = 1, kEcdsaSignature = 3;

// Before TLS 1.2 an RSA signature covers MD5 || SHA-1 with no DigestInfo.
// As in every step of a check, a libcrypto failure means no valid signature.
bool verifyMd5Sha1(EVP_PKEY* key, std::span<const uint8_t> data, std::span<const uint8_t> signature) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5_sha1(), nullptr) != 1) return false;
    const PkeyContextPtr ctx(allocated(EVP_PKEY_CTX_new(key, nullptr)));
    return EVP_PKEY_verify_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_md5_sha1()) == 1 &&
           EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest, length) == 1;
}

}  // namespace

bool verifySignature(EVP_PKEY* key, uint16_t scheme, std::span<const uint8_t> data,
                     std::span<const uint8_t> signature) {
    const int type = EVP_PKEY_get_base_id(key);
    if (scheme == 0 && type == EVP_PKEY_RSA) return verifyMd5Sha1(key, data, signature);
    if (scheme == 0) scheme = 2 << 8 | kEcdsaSignature;
    const uint8_t algorithm = scheme & 0xff;
    const EVP_MD* md = schemeDigest(scheme >> 8);
    const bool fits =
        (algorithm == kRsaSignature && type == EVP_PKEY_RSA) || (algorithm == kEcdsaSignature && type == EVP_PKEY_EC);
    if (!md || !fits) return false;
    const DigestContextPtr ctx(allocated(EVP_MD_CTX_new()));
    EVP_PKEY_CTX* pctx = nullptr;
    // A key libcrypto cannot use (an odd curve, say) fails to verify.
    return EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) == 1 &&
           (type != EVP_PKEY_RSA || EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1) &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

}  // namespace tls
