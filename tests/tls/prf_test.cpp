/*
 * Checks the TLS pseudo-random function and the handshake transcript hash against fixed known
 * answers. Each table row gives a protocol version, a hash choice, inputs in hex and the expected
 * output in hex. The inputs are unhexed and passed to prf or transcriptHash, and the hexed result
 * is compared as text. Expected strings must therefore match the letter case that hex() produces.
 */
#include "tls/prf.h"

#include <gtest/gtest.h>

#include "hex_bytes.h"

namespace tls {
namespace {

using tls_test::bytesOf;
using tls_test::hex;
using tls_test::unhex;

// The TLS 1.0 and 1.1 rows pass a hash choice that the PRF must disregard, because those versions
// always use the MD5/SHA-1 construction. The last row passes sha384 under TLS 1.1 to prove this.
TEST(Prf, KnownAnswers) {
    const struct {
        const char* name;
        uint16_t version;
        PrfHash hash;
        const char* secret;
        const char* label;
        const char* seed;
        const char* output;
    } rows[] = {
        // The P_SHA256 and P_SHA384 vectors published on the IETF TLS list
        // ("TLS 1.2 PRF test vectors").
        {"P_SHA256", kTls12, PrfHash::sha256, "9bbe436ba940f017b17652849a71db35", "test label",
         "a0ba9f936cda311827a6f796ffd5198c",
         "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14baf9af0fa022f7"
         "077def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff70187347b66"},
        {"P_SHA384", kTls12, PrfHash::sha384, "b80b733d6ceefcdc71566ea48e5567df", "test label",
         "cd665cf6a8447dd6ff8b27555edb7465",
         "7b0c18e9ced410ed1804f2cfa34a336a1c14dffb4900bb5fd7942107e81c83cde9ca0faa60be9fe34f82b1233c9146a0e534cb40"
         "0fed2700884f9dc236f80edd8bfa961144c9e8d792eca722a7b32fc3d416d473ebc2c5fd4abfdad05d9184259b5bf8cd4d90fa0d"
         "31e2dec479e4f1a26066f2eea9a69236a3e52655c9e9aee691c8f3a26854308d5eaa3be85e0990703d73e56f"},
        // TLS 1.0/1.1, computed with Python's hmac module from the PRF's
        // definition (RFC 2246 section 5). An odd secret length makes the
        // halves share their middle byte.
        {"MD5/SHA-1, odd secret", kTls10, PrfHash::sha256, "01372684c5a2445c5f6e353b65", "master secret",
         "a0ba9f936cda311827a6f796ffd5198c",
         "d43b8eb36609fc138a13b8d96b3f71ecc35df5e77ec55fe0939ca87bbafcccd18fcc8dcf6f9c56afbaa1dfaf8678b05b"},
        {"MD5/SHA-1, TLS 1.1 ignores the hash", kTls11, PrfHash::sha384,
         "303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f",
         "key expansion",
         "0001372684c5a2445c5f6e353b650e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435"
         "363738393a3b3c3d3e3f",
         "da6f737c1bd3378fc601e8897fa0ad64690adb6bbdd07fbcebfe50e973316f6592a273a2c124429dbb12c1cf1d035d090d9d883"
         "77cb09f0b6959fde54443668362c6e3fa788abaf6"},
    };
    for (const auto& r : rows) {
        // The output length asked of prf is taken from the expected answer, so the string
        // comparison also checks that exactly that many bytes come back.
        const std::vector<uint8_t> expected = unhex(r.output);
        const Result<std::vector<uint8_t>> out =
            prf(r.version, r.hash, unhex(r.secret), r.label, unhex(r.seed), expected.size());
        // ASSERT stops the test at the first failing row, because dereferencing a failed Result
        // below would be meaningless.
        ASSERT_TRUE(out.ok()) << out.error().text;
        EXPECT_EQ(hex(*out), r.output) << r.name;
    }
}

// Under TLS 1.0 and 1.1 the digest is the MD5 digest followed by the SHA-1 digest, 16 + 20 = 36
// bytes, whatever hash is passed. Under TLS 1.2 it is the single SHA-256 or SHA-384 digest that is
// named.
TEST(TranscriptHash, DigestPerVersion) {
    // The "abc" vectors of RFC 1321, FIPS 180-2.
    const struct {
        uint16_t version;
        PrfHash hash;
        const char* digest;
    } rows[] = {
        {kTls10, PrfHash::sha256, "900150983cd24fb0d6963f7d28e17f72a9993e364706816aba3e25717850c26c9cd0d89d"},
        {kTls11, PrfHash::sha384, "900150983cd24fb0d6963f7d28e17f72a9993e364706816aba3e25717850c26c9cd0d89d"},
        {kTls12, PrfHash::sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {kTls12, PrfHash::sha384,
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    };
    for (const auto& r : rows) {
        const Result<std::vector<uint8_t>> digest = transcriptHash(r.version, r.hash, bytesOf("abc"));
        ASSERT_TRUE(digest.ok()) << digest.error().text;
        // std::hex only makes the failure message show the version as it is written, e.g. 303 for
        // kTls12.
        EXPECT_EQ(hex(*digest), r.digest) << std::hex << r.version;
    }
}

}  // namespace
}  // namespace tls
