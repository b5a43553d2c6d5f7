/*
 * Exercises the key-exchange helpers against OpenSSL itself. EcdheKey is checked for share and
 * secret sizes per group, for agreement between two fresh keys, and for refusing damaged peer
 * shares with an illegal_parameter alert of peer kind. encryptPremaster's output is decrypted with
 * the RSA private key through EVP. verifySignature is fed valid and invalid signatures from one
 * table, made with the test's own sign and signMd5Sha1 helpers.
 */
#include "tls/key_exchange.h"

#include <gtest/gtest.h>

#include <functional>
#include <openssl/rsa.h>
#include <string>

#include "hex_bytes.h"
#include "tls/alert.h"

namespace tls {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(EcdheKey, BothSidesAgree) {
    // Uncompressed points take 1 + 2 × field bytes: 65 = 1 + 2·32, 97 = 1 + 2·48 and 133 = 1 +
    // 2·66. The secret is one field element of 32, 48 or 66 bytes, and X25519 uses 32 for both.
    const struct {
        uint16_t group;
        size_t shareLength;
        size_t secretLength;
    } rows[] = {{x25519, 32, 32}, {secp256r1, 65, 32}, {secp384r1, 97, 48}, {secp521r1, 133, 66}};
    for (const auto& r : rows) {
        Result<EcdheKey> ours = EcdheKey::generate(r.group), theirs = EcdheKey::generate(r.group);
        ASSERT_TRUE(ours.ok() && theirs.ok()) << r.group;
        const Bytes share = ours->publicShare();
        EXPECT_EQ(share.size(), r.shareLength) << r.group;
        if (r.group != x25519) {
            // 0x04 is the SEC 1 prefix of an uncompressed point; X25519 shares carry no prefix.
            EXPECT_EQ(share[0], 4) << r.group << " uncompressed";
        }
        // Each side combines its own private key with the other's share; equal results mean both
        // ends reach one secret.
        const auto a = ours->sharedSecret(theirs->publicShare());
        const auto b = theirs->sharedSecret(share);
        ASSERT_TRUE(a.ok() && b.ok()) << r.group;
        EXPECT_EQ(*a, *b) << r.group;
        EXPECT_EQ(a->size(), r.secretLength) << r.group;
        EXPECT_NE(share, EcdheKey::generate(r.group)->publicShare()) << r.group << " fresh keys";
    }
}

TEST(EcdheKey, InvalidServerSharesAreRefused) {
    using Change = std::function<Bytes(Bytes)>;
    // A negative delta converts to size_t and the sum wraps, so -1 on a 32-byte share gives 31;
    // growing appends a zero byte.
    const auto resized = [](long delta) {
        return Change([=](Bytes s) {
            s.resize(s.size() + delta);
            return s;
        });
    };
    // constant ignores the honest share and sends b instead; the second X25519 row's b is 32
    // bytes, 0x01 then 31 zeros.
    const auto constant = [](Bytes b) { return Change([=](Bytes) { return b; }); };
    // clang-format off
    const struct {
        const char* name;
        uint16_t group;
        // Each change starts from a valid share of the row's group. For P-521, byte 70 lies in y,
        // after the prefix and 66 bytes of x; resize(33) keeps only the prefix and x of a P-256
        // point.
        Change change;
    } rows[] = {
        {"X25519 one byte short", x25519, resized(-1)},
        {"X25519 one byte long", x25519, resized(1)},
        {"X25519 zero, all-zero secret", x25519, constant(Bytes(32, 0))},
        {"X25519 one, all-zero secret", x25519, constant(tls_test::unhex("01" + std::string(62, '0')))},
        {"P-256 empty", secp256r1, constant({})},
        {"P-256 point at infinity", secp256r1, constant({0})},
        {"P-256 compressed form", secp256r1, [](Bytes s) { s[0] = 2; return s; }},
        {"P-256 not on the curve", secp256r1, [](Bytes s) { s.back() ^= 1; return s; }},
        {"P-256 x only", secp256r1, [](Bytes s) { s.resize(33); return s; }},
        {"P-384 share of P-256", secp384r1, [](Bytes) { return EcdheKey::generate(secp256r1)->publicShare(); }},
        {"P-521 not on the curve", secp521r1, [](Bytes s) { s[70] ^= 0x10; return s; }},
    };
    // clang-format on
    for (const auto& r : rows) {
        Result<EcdheKey> ours = EcdheKey::generate(r.group), theirs = EcdheKey::generate(r.group);
        ASSERT_TRUE(ours.ok() && theirs.ok());
        // Only the peer's share is damaged and our own key stays valid, so any refusal comes from
        // checking that share.
        const auto secret = ours->sharedSecret(r.change(theirs->publicShare()));
        ASSERT_FALSE(secret.ok()) << r.name;
        EXPECT_EQ(secret.error().text, "tls: invalid server key share") << r.name;
        EXPECT_EQ(secret.error().code, alertCode(Alert::illegalParameter)) << r.name;
        EXPECT_EQ(secret.error().kind, ErrorKind::peer) << r.name;
    }
}

// A 1024-bit modulus, so each RSA encryption or signature here is 128 bytes.
PkeyPtr rsaKey() { return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024))); }
PkeyPtr ecKey() { return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

TEST(EncryptPremaster, TheServerKeyDecryptsIt) {
    const PkeyPtr key = rsaKey();
    // 48 bytes, the TLS RSA premaster length, in a fixed pattern to compare after decryption.
    const Bytes premaster(48, 0x5a);
    const auto encrypted = encryptPremaster(key.get(), premaster);
    ASSERT_TRUE(encrypted.ok());
    EXPECT_EQ(encrypted->size(), 128u);
    // PKCS#1 v1.5 encryption pads with random bytes, so two encryptions of one premaster differ.
    EXPECT_NE(*encrypted, *encryptPremaster(key.get(), premaster)) << "random padding";

    // Decrypting with the private half of the same key and PKCS#1 v1.5 padding must give the
    // premaster back.
    const PkeyContextPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    Bytes decrypted(128);
    size_t length = decrypted.size();
    ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), decrypted.data(), &length, encrypted->data(), encrypted->size()), 1);
    decrypted.resize(length);
    EXPECT_EQ(decrypted, premaster);

    EXPECT_FALSE(encryptPremaster(ecKey().get(), premaster).ok()) << "not an RSA key";
}

// Signatures as a server makes them: over the data with a TLS 1.2 scheme's
// hash, or before TLS 1.2 over MD5 || SHA-1 (RSA, no DigestInfo) or SHA-1
// (ECDSA).
Bytes sign(EVP_PKEY* key, const EVP_MD* md, const Bytes& data) {
    const DigestContextPtr ctx(EVP_MD_CTX_new());
    size_t length = 0;
    // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning
    // void.
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key), 1);
    // A null buffer asks only for the largest signature length. The real signature, DER-encoded
    // for ECDSA, can be shorter, hence the resize.
    EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size()), 1);
    Bytes out(length);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), out.data(), &length, data.data(), data.size()), 1);
    out.resize(length);
    return out;
}

Bytes signMd5Sha1(EVP_PKEY* key, const Bytes& data) {
    // 36 = 16 bytes of MD5 followed by 20 of SHA-1.
    uint8_t digest[36];
    unsigned int digestLength = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &digestLength, EVP_md5_sha1(), nullptr), 1);
    const PkeyContextPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_md5_sha1()), 1);
    // The modulus length, 128 for these keys, is the room given; length comes back as the bytes
    // written.
    size_t length = EVP_PKEY_get_size(key);
    Bytes out(length);
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), out.data(), &length, digest, digestLength), 1);
    out.resize(length);
    return out;
}

TEST(VerifySignature, SchemesDigestsAndKeys) {
    const PkeyPtr rsa = rsaKey(), otherRsa = rsaKey(), ec = ecKey(), otherEc = ecKey();
    const Bytes data = tls_test::bytesOf("client random, server random, curve and point");
    Bytes changed = data;
    changed[3] ^= 1;
    const Bytes rsaSha1 = sign(rsa.get(), EVP_sha1(), data), rsaSha256 = sign(rsa.get(), EVP_sha256(), data);
    const Bytes ecSha1 = sign(ec.get(), EVP_sha1(), data), ecSha256 = sign(ec.get(), EVP_sha256(), data);
    const Bytes rsaMd5Sha1 = signMd5Sha1(rsa.get(), data);
    const struct {
        const char* name;
        EVP_PKEY* key;
        // The high byte names the hash (0x02 SHA-1, 0x04 SHA-256, 0x05 SHA-384, 0x06 SHA-512) and
        // the low byte the signature (0x01 RSA, 0x03 ECDSA); 0 selects the forms used before TLS
        // 1.2.
        uint16_t scheme;
        Bytes data;
        // Invalid rows keep a real signature but change the scheme, key or data. Others mix the
        // two RSA forms: DigestInfo SHA-1 where MD5 || SHA-1 is expected, and the reverse.
        Bytes signature;
        bool valid;
    } rows[] = {
        {"RSA SHA-256", rsa.get(), 0x0401, data, rsaSha256, true},
        {"RSA SHA-384", rsa.get(), 0x0501, data, sign(rsa.get(), EVP_sha384(), data), true},
        {"RSA SHA-512", rsa.get(), 0x0601, data, sign(rsa.get(), EVP_sha512(), data), true},
        {"RSA SHA-1", rsa.get(), 0x0201, data, rsaSha1, true},
        {"ECDSA SHA-256", ec.get(), 0x0403, data, ecSha256, true},
        {"ECDSA SHA-384", ec.get(), 0x0503, data, sign(ec.get(), EVP_sha384(), data), true},
        {"ECDSA SHA-512", ec.get(), 0x0603, data, sign(ec.get(), EVP_sha512(), data), true},
        {"ECDSA SHA-1", ec.get(), 0x0203, data, ecSha1, true},
        {"RSA before TLS 1.2, MD5 || SHA-1", rsa.get(), 0, data, rsaMd5Sha1, true},
        {"ECDSA before TLS 1.2, SHA-1", ec.get(), 0, data, ecSha1, true},

        {"RSA, other hash named", rsa.get(), 0x0501, data, rsaSha256, false},
        {"ECDSA, other hash named", ec.get(), 0x0403, data, ecSha1, false},
        {"RSA key, ECDSA scheme", rsa.get(), 0x0403, data, rsaSha256, false},
        {"ECDSA key, RSA scheme", ec.get(), 0x0401, data, ecSha256, false},
        {"RSA, other key", otherRsa.get(), 0x0401, data, rsaSha256, false},
        {"ECDSA, other key", otherEc.get(), 0x0403, data, ecSha256, false},
        {"RSA, data changed", rsa.get(), 0x0401, changed, rsaSha256, false},
        {"ECDSA, data changed", ec.get(), 0x0403, changed, ecSha256, false},
        {"RSA, signature cut short", rsa.get(), 0x0401, data, Bytes(rsaSha256.begin(), rsaSha256.end() - 1), false},
        {"RSA-PSS scheme", rsa.get(), 0x0804, data, rsaSha256, false},
        {"MD5 scheme", rsa.get(), 0x0101, data, rsaSha256, false},
        {"before TLS 1.2, RSA over SHA-1 with DigestInfo", rsa.get(), 0, data, rsaSha1, false},
        {"TLS 1.2, RSA over MD5 || SHA-1", rsa.get(), 0x0201, data, rsaMd5Sha1, false},
        {"before TLS 1.2, ECDSA over SHA-256", ec.get(), 0, data, ecSha256, false},
    };
    for (const auto& r : rows) EXPECT_EQ(verifySignature(r.key, r.scheme, r.data, r.signature), r.valid) << r.name;
}

}  // namespace
}  // namespace tls
