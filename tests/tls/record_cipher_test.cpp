/*
 * Tests record protection for AES-GCM, ChaCha20-Poly1305 and CBC with HMAC, the CBC case in both
 * the TLS 1.0 chained-IV form and the TLS 1.1+ explicit-IV form. The tests open fixed fragments,
 * seal plaintext back to the same bytes, probe CBC padding and MAC edge cases, and check that
 * tampered, replayed and reordered records are refused. Each cipher is built by make from a Keys
 * row and keeps its own sequence number, so a test that wants sequence 0 needs a fresh cipher.
 * Every failure is expected to read as bad_record_mac, whatever went wrong.
 */
#include "tls/record_cipher.h"

#include <gtest/gtest.h>

#include <string>

#include "hex_bytes.h"
#include "tls/alert.h"

namespace tls {
namespace {

using tls_test::hex;
using tls_test::unhex;

// Key material is given in hex. An empty string stands for material the suite has no use for: the
// MAC key of the AEAD suites, or the IV of the explicit-IV CBC suites.
struct Keys {
    uint16_t suite;
    uint16_t version;
    const char* key;
    const char* iv;
    const char* macKey;
};

// The result of findSuite is dereferenced unchecked, so every suite number in these tables must be
// one that findSuite knows.
std::unique_ptr<RecordCipher> make(const Keys& k) {
    return makeRecordCipher(*findSuite(k.suite), k.version, unhex(k.key), unhex(k.iv), unhex(k.macKey));
}

// What open() gives: the plaintext in hex, or the failure with its code.
std::string opened(RecordCipher& c, uint8_t type, uint16_t version, std::vector<uint8_t> fragment) {
    // The fragment is taken by value because open works on a mutable span and may decrypt in
    // place. The span it returns points into that local copy, which is why it is hexed before this
    // function returns.
    const auto r = c.open(type, version, fragment);
    // "20" is appended only when the error carries the bad_record_mac alert code. Any other code
    // yields a different suffix, so the comparison with kBadMac checks both the text and the code.
    if (!r)
        return r.error().text + " " + (r.error().code == alertCode(Alert::badRecordMac) ? "20" : "no bad_record_mac");
    return hex(*r);
}

// The trailing "20" is the marker added by opened, not part of the error text itself.
const std::string kBadMac = "local error: tls: bad record MAC 20";

// The keys are 16, 32 and 24 bytes long, and the MAC key is 20 bytes.
const char* const kKey128 = "000102030405060708090a0b0c0d0e0f";
const char* const kKey256 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const char* const kKey3des = "101112131415161718191a1b1c1d1e1f2021222324252627";
const char* const kMacKey = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3";

// The two records every vector protects, as sequence numbers 0 and 1.
// clang-format off
const struct {
    uint8_t type;
    const char* plain;
} kRecords[] = {
    {22, "1400000c404142434445464748494a4b"},
    {23, "474554202f20485454502f312e310d0a0d0a"},  // "GET / HTTP/1.1\r\n\r\n"
};
// clang-format on

// Made with python3's cryptography package (AESGCM, ChaCha20Poly1305, AES in
// CBC mode), its hmac module and `openssl enc -des-ede3-cbc -nopad`, from
// the RFCs' record formats; the CBC vectors from TLS 1.1 on carry IVs
// 5051... and 6061..., which sealing chooses at random instead.
const struct {
    // Set for the explicit-IV CBC vectors. Their sealed bytes cannot equal the vector, so the test
    // compares the length instead and checks that the output opens.
    const char* name;
    Keys keys;
    bool randomIv;
    // fragments[i] is the protection of kRecords[i] at sequence number i. In the GCM vectors the
    // leading 8 bytes carry that counter, as the leading 16 hex digits show.
    const char* fragments[2];
} kVectors[] = {
    {"AES-128-GCM",
     {0xC02F, kTls12, kKey128, "a0a1a2a3", ""},
     false,
     {"00000000000000009e5dce9107ce762c17836c64398331ebb9edaac86d912be9b667604ee864b083",
      "0000000000000001013448d243a43f04d33c6926f535996c1cf8f0581ebfdd26837bf8e1ac254a9bc4f8"}},
    {"AES-256-GCM",
     {0x009D, kTls12, kKey256, "a0a1a2a3", ""},
     false,
     {"000000000000000008b95c3a6325f7fffd7efd7419932f90e27bd9698694b40f7879db3c02dcc91e",
      "0000000000000001f7eaecae43548ee04f8a825b555a00804010f39e43c60b0b07d0ea00e0c1cc94d5a3"}},
    {"ChaCha20-Poly1305",
     {0xCCA8, kTls12, kKey256, "b0b1b2b3b4b5b6b7b8b9babb", ""},
     false,
     {"837d21a4bda9cbc40733d0c1e703997bdcec204e35d1e687535ee83ebce954a4",
      "d9831d5e45152d5c861718e92238111522c993f6d373404ff995e9914a7bba185d60"}},
    {"AES-128-CBC, TLS 1.0 chained IV",
     {0xC013, kTls10, kKey128, "e0e1e2e3e4e5e6e7e8e9eaebecedeeef", kMacKey},
     false,
     {"7980758b568874ab9f1c8f109976d0d870a49b5182446de97a4b53634bb2f84930236bdfee36008b426642cf247534ff",
      "7892424710e5add770e12b9920ba4a76d2ba8c64757aaf74fda182635727efdd17854aeceef2376298c009c42bd249ef"}},
    {"3DES-EDE-CBC, TLS 1.0 chained IV",
     {0x000A, kTls10, kKey3des, "e0e1e2e3e4e5e6e7", kMacKey},
     false,
     {"a8ebf23cddf8b81ca82c1808547d62c17b33cce259c3c8391f3124647f25561eada367526b9fb196",
      "64d2d46f300d3186cf6bf4dd67369d30beae44221b28ccc90a7db753989e256be9bc55ed1acd0581"}},
    {"AES-256-CBC, TLS 1.2 explicit IV",
     {0xC014, kTls12, kKey256, "", kMacKey},
     true,
     {"505152535455565758595a5b5c5d5e5f5d4d7be4faaae75ed3b539c293355522213f1689cdd82818115a4bc292ed56cc41005b012053"
      "b8ec02d314259468f19f",
      "606162636465666768696a6b6c6d6e6fdbd4a21114bc788dde3aaa1a9e2d434c12a70f411414aa4d832374e7e9c063f53652fed43430"
      "b9f5fa90e6fea50e6a06"}},
    {"3DES-EDE-CBC, TLS 1.1 explicit IV",
     {0xC012, kTls11, kKey3des, "", kMacKey},
     true,
     {"5051525354555657dda7477213c70322fdeec37e35991144960243b541376004d3637af321d5a871a2a0fe6ed136d083",
      "6061626364656667b9fe17e99840e4fffa69ed4f565d4ca81b5331f3230f211e1089a58fe6664459ac4971a4ab215e2b"}},
};

TEST(RecordCipher, KnownAnswers) {
    for (const auto& v : kVectors) {
        // Three separate ciphers are needed because each one advances its sequence number per
        // record. If reader also opened the writer's output, the sequence numbers would drift
        // apart.
        auto reader = make(v.keys);
        auto writer = make(v.keys);
        auto ownReader = make(v.keys);
        for (size_t i = 0; i < 2; ++i) {
            const auto& r = kRecords[i];
            EXPECT_EQ(opened(*reader, r.type, v.keys.version, unhex(v.fragments[i])), r.plain) << v.name << " " << i;
            // The 0xee sentinel proves that seal appends to the buffer rather than replacing its
            // contents. The sentinel is removed before the comparison.
            std::vector<uint8_t> sealed{0xee};
            EXPECT_TRUE(writer->seal(r.type, v.keys.version, unhex(r.plain), sealed).ok());
            ASSERT_EQ(sealed.front(), 0xee) << "appends";
            sealed.erase(sealed.begin());
            if (v.randomIv) {
                // Only the length is comparable: padding and MAC lengths are fixed, but the IV is
                // random.
                EXPECT_EQ(sealed.size(), unhex(v.fragments[i]).size()) << v.name << " " << i;
                EXPECT_EQ(opened(*ownReader, r.type, v.keys.version, sealed), r.plain) << v.name << " " << i;
            } else {
                // These suites seal deterministically. For the TLS 1.0 chained-IV suites, record 1
                // matches only because this same writer sealed record 0 just before it, since the
                // next IV comes from the previous ciphertext.
                EXPECT_EQ(hex(sealed), v.fragments[i]) << v.name << " " << i;
            }
        }
    }
}

// Single records (sequence number 0, application data, TLS 1.2, AES-128-CBC,
// IV 7071...) made like the vectors above, some with padding or a MAC that
// is wrong on purpose.
TEST(RecordCipher, CbcPaddingAndMac) {
    // Every malformed input, whether bad padding, short length or a wrong MAC, must yield the same
    // bad_record_mac result as a wrong MAC. Only the first two rows, with the longest padding (255
    // bytes) and no padding (length byte 0), open successfully.
    const struct {
        const char* name;
        const char* fragment;
        std::string outcome;
    } rows[] = {
        {"the longest padding, 255 bytes",
         "707172737475767778797a7b7c7d7e7f9bfb2a5b6cdfe2f4ba28589ea899f1efe587c473b496aa0212a27111a449faa65c3daae8d1cce8"
         "2438c12b79966f64d0282e9401b11d25ae14cc80f64c1704db518ab3a44544deaf072321273b3444f5919eade980deefd91308c7f054b4"
         "c3ec9cebf25a904ec0d34fb6408ac9be4ae6ee6385a243442db499c828ce83fea3753b55467b914d15e0f8435e0cd952692da481728054"
         "3e0738c022c9760d95790cd52c8f14d4f253fabcb399802a1c1f75caba0b4fa70f8836510aeeafba06df6959d5b0773e8e0bab2451be03"
         "6f887bdbcfcdb2f70fd747151b6ff38eb3d93cfab64891ff992ba597ed9786f79249751a20873cee439a2d54fa47f0b6a3d972da3b0cc3"
         "d68574976662a47065e661179f93a7e8c6267b5fdb8da7547331f4117e",
         "303132333435363738393a3b"},
        {"only the padding length byte",
         "707172737475767778797a7b7c7d7e7f1627a8de63d52e82b6a9d7fd16d8152d5f40f819e317a2d5b2fb673bcc9c57c9",
         "303132333435363738393a"},
        {"a padding byte differs from the length, MAC right",
         "707172737475767778797a7b7c7d7e7fef9cf1155b7f3e404ec20aa1dd3c61d808a3afac4d90ab5b1192f31c131387bc", kBadMac},
        {"padding longer than the record",
         "707172737475767778797a7b7c7d7e7ffdb7798269c55753ed9c7bc7c92f23ea02c2d1e0edb19a3dd2c20f9e025b3c9e", kBadMac},
        {"MAC of sequence number 1, padding right",
         "707172737475767778797a7b7c7d7e7fe5e93a1dc50429ce3116069057fca37795b505b0edf2066a057c6faab92de574", kBadMac},
        {"shorter than IV and MAC", "707172737475767778797a7b7c7d7e7f0011223344556677", kBadMac},
        {"not whole blocks",
         "707172737475767778797a7b7c7d7e7f1627a8de63d52e82b6a9d7fd16d8152d5f40f819e317a2d5b2fb673bcc9c57", kBadMac},
    };
    for (const auto& r : rows) {
        // A fresh reader is made per row, so each fragment is opened at sequence number 0.
        auto reader = make({0x002F, kTls12, kKey128, "", kMacKey});
        EXPECT_EQ(opened(*reader, 23, kTls12, unhex(r.fragment)), r.outcome) << r.name;
    }
}

// Any change to a protected record, and any record out of its place, fails.
TEST(RecordCipher, TamperedReplayedAndReorderedRecordsFail) {
    // Covers both AEAD suites, chained-IV CBC, explicit-IV AES CBC and explicit-IV 3DES CBC.
    const Keys suites[] = {
        {0xC02F, kTls12, kKey128, "a0a1a2a3", ""},
        {0xCCA9, kTls12, kKey256, "b0b1b2b3b4b5b6b7b8b9babb", ""},
        {0x002F, kTls10, kKey128, "e0e1e2e3e4e5e6e7e8e9eaebecedeeef", kMacKey},
        {0x0035, kTls12, kKey256, "", kMacKey},
        {0x000A, kTls11, kKey3des, "", kMacKey},
    };
    for (const Keys& k : suites) {
        auto writer = make(k);
        std::vector<uint8_t> sealed[2];
        for (size_t i = 0; i < 2; ++i)
            EXPECT_TRUE(writer->seal(kRecords[i].type, k.version, unhex(kRecords[i].plain), sealed[i]).ok());
        const std::string name = "suite " + std::to_string(k.suite);
        const size_t size = sealed[0].size();
        // Flips one bit at four places across the fragment, including its first and last byte.
        // Each spot must be covered by the authentication.
        for (const size_t at : {size_t(0), size / 2, size - 21, size - 1}) {
            std::vector<uint8_t> flipped = sealed[0];
            flipped[at] ^= 0x01;
            // A new cipher per attempt keeps the sequence at 0, so the flipped bit is the only
            // difference from a record that opens.
            EXPECT_EQ(opened(*make(k), 22, k.version, flipped), kBadMac) << name << " bit flipped at " << at;
        }
        // The record type and the version are authenticated too: the bytes are unchanged, yet
        // opening under type 23 or version 0x0302 (0x0303 ^ 1) fails.
        EXPECT_EQ(opened(*make(k), 23, k.version, sealed[0]), kBadMac) << name << " other type";
        EXPECT_EQ(opened(*make(k), 22, k.version ^ 1, sealed[0]), kBadMac) << name << " other version";
        EXPECT_EQ(opened(*make(k), 22, k.version, std::vector(sealed[0].begin(), sealed[0].end() - 1)), kBadMac)
            << name << " cut short";
        // Record 1 opened at sequence 0 fails even with its correct type, so reordering is
        // detected.
        EXPECT_EQ(opened(*make(k), 23, k.version, sealed[1]), kBadMac) << name << " second record first";

        auto reader = make(k);
        // Opening record 0 advances this reader to sequence 1, so the same bytes fed again are
        // refused.
        EXPECT_EQ(opened(*reader, 22, k.version, sealed[0]), kRecords[0].plain) << name;
        EXPECT_EQ(opened(*reader, 22, k.version, sealed[0]), kBadMac) << name << " replayed";
    }
}

}  // namespace
}  // namespace tls
