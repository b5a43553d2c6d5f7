/*
 * Tests certificate handling against keys and certificates that the pki helpers make at run time.
 * It covers chain verification by name, dates, key usage and issuer, and verification against
 * given roots at a given time. It also covers parsing DER certificates through a bounded store of
 * shared parses, and the public key types a server certificate may carry. Each chain case picks an
 * issuer through Authorities, issues a leaf under it, builds the chain the server would send with
 * chainOf, and compares the verdict with the expected text, where empty means verified.
 */
#include "tls/certificates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string_view>

#include "test_pki.h"
#include "tls/alert.h"

namespace tls {
namespace {

// Failure texts shared by several cases in the tables below.
const char* const unknownAuthority = "x509: certificate signed by unknown authority";
const char* const badDates = "x509: certificate has expired or is not yet valid";

// How the leaf reaches the trusted test root, if it does.
enum class Via {
    // Leaf issued by the trusted root, sent alone.
    root,
    // Leaf issued by an intermediate that goes into the chain after the leaf.
    intermediate,
    // Leaf issued by the same intermediate, but only the leaf is sent, so no path to the root is
    // found.
    withheldIntermediate,
    // Leaf issued by the expired intermediate, which is sent.
    expiredIntermediate,
    // Leaf issued by a root the verifier does not trust.
    unknownRoot,
    forgedExpiredIntermediate,  // signed by another key in the expired intermediate's name
};

// leaf holds the fields the leaf is issued with; serverName is the name the verifier checks it
// against.
struct ChainCase {
    const char* name;
    pki::CertificateFields leaf;
    Via via;
    std::string serverName;
    std::string failure;  // empty when verified
};

// clang-format off
const ChainCase chainCases[] = {
    {"straight under the root", {.dnsNames = {"a.test"}}, Via::root, "a.test", ""},
    {"through an intermediate the server sent", {.dnsNames = {"a.test"}}, Via::intermediate, "a.test", ""},
    {"intermediate not sent", {.dnsNames = {"a.test"}}, Via::withheldIntermediate, "a.test", unknownAuthority},
    {"unknown root", {.dnsNames = {"a.test"}}, Via::unknownRoot, "a.test", unknownAuthority},
    {"expired leaf", {.dnsNames = {"a.test"}, .validFromDays = -30, .validToDays = -1}, Via::root, "a.test", badDates},
    {"leaf not yet valid", {.dnsNames = {"a.test"}, .validFromDays = 1, .validToDays = 30}, Via::root, "a.test",
     badDates},
    {"expired intermediate", {.dnsNames = {"a.test"}}, Via::expiredIntermediate, "a.test", badDates},
    {"expired intermediate and a forged signature", {.dnsNames = {"a.test"}}, Via::forgedExpiredIntermediate,
     "a.test", unknownAuthority},
    {"expired under an unknown root", {.dnsNames = {"a.test"}, .validFromDays = -30, .validToDays = -1},
     Via::unknownRoot, "a.test", unknownAuthority},
    {"client authentication only", {.dnsNames = {"a.test"}, .extendedKeyUsage = "clientAuth"}, Via::root, "a.test",
     unknownAuthority},
    {"Server Gated Crypto", {.dnsNames = {"a.test"}, .extendedKeyUsage = "msSGC"}, Via::root, "a.test", ""},
    {"Netscape Server Gated Crypto", {.dnsNames = {"a.test"}, .extendedKeyUsage = "nsSGC"}, Via::root, "a.test", ""},
    {"another name", {.dnsNames = {"a.test"}}, Via::intermediate, "b.test",
     "x509: certificate is valid for a.test, not b.test"},
    {"dates before the name", {.dnsNames = {"a.test"}, .validToDays = -1}, Via::root, "b.test", badDates},
};
// clang-format on

struct Authorities {
    // A reference to the shared test root that the verifier trusts, not a fresh authority.
    const pki::Issued& root = pki::testRoot().authority;
    pki::Issued intermediate = pki::issueAuthority("Test Intermediate", &root);
    pki::Issued expiredIntermediate = pki::issueAuthority("Expired Intermediate", &root, -1);
    pki::Issued unknownRoot = pki::issueAuthority("Unknown Root");
    // A new P-256 key paired with a copy of the expired intermediate's certificate; the table
    // expects unknown authority for its leaves, not the bad dates reported for the genuine
    // intermediate.
    pki::Issued forger{pki::makeKey(pki::KeyType::p256), X509Ptr(X509_dup(expiredIntermediate.certificate.get()))};

    // Maps a Via to the authority that signs the leaf; the two intermediate cases share one
    // intermediate and differ only in what chainOf is given.
    const pki::Issued* issuerFor(Via via) const {
        switch (via) {
        case Via::root: return &root;
        case Via::intermediate:
        case Via::withheldIntermediate: return &intermediate;
        case Via::expiredIntermediate: return &expiredIntermediate;
        case Via::unknownRoot: return &unknownRoot;
        case Via::forgedExpiredIntermediate: return &forger;
        }
        return nullptr;
    }
};

// Builds the chain in the order the server sends it, leaf first and then the issuer if sent, each
// as a copy owned by the vector.
std::vector<X509Ptr> chainOf(const pki::Issued& leaf, const pki::Issued* sent) {
    std::vector<X509Ptr> chain;
    chain.emplace_back(X509_dup(leaf.certificate.get()));
    if (sent) chain.emplace_back(X509_dup(sent->certificate.get()));
    return chain;
}

TEST(VerifyServerChain, Table) {
    const Authorities authorities;
    for (const ChainCase& c : chainCases) {
        SCOPED_TRACE(c.name);
        const pki::Issued* issuer = authorities.issuerFor(c.via);
        const pki::Issued leaf = pki::issue(c.leaf, issuer);
        // Roots are never sent, nor is the withheld intermediate; every other issuer follows the
        // leaf.
        const bool sent =
            c.via == Via::intermediate || c.via == Via::expiredIntermediate || c.via == Via::forgedExpiredIntermediate;
        // Dates are judged before the name: the "dates before the name" case has both wrong and
        // expects the date failure.
        pki::expectVerdict(verifyServerChain(chainOf(leaf, sent ? issuer : nullptr), c.serverName), c.failure);
    }
}

// A fresh store holding just the given roots; a failed add is recorded as a test failure without
// stopping the test.
TrustStorePtr storeWith(const std::vector<const pki::Issued*>& roots) {
    TrustStorePtr store(X509_STORE_new(), X509_STORE_free);
    for (const pki::Issued* root : roots) EXPECT_EQ(X509_STORE_add_cert(store.get(), root->certificate.get()), 1);
    return store;
}

// Roots and time are the verifier's, not the system's: a leaf valid only
// from tomorrow passes on the day it is given, and the test root that the
// process trusts counts only when it is among the roots.
TEST(VerifierTrusting, GivenRootsAtTheGivenTime) {
    const pki::Issued& root = pki::testRoot().authority;
    const pki::Issued other = pki::issueAuthority("Other Root");
    // Two days on, 2 * 86400 = 172800 seconds past now, falls inside the leaf's validity from day
    // 1 to day 30.
    const std::time_t now = std::time(nullptr), dayAfterTomorrow = now + 2 * 86400;
    const struct {
        const char* name;
        std::vector<const pki::Issued*> roots;
        std::time_t at;
        std::string serverName;
        std::string failure;
    } cases[] = {
        {"in its time", {&other, &root}, dayAfterTomorrow, "a.test", ""},
        {"before its time", {&other, &root}, now, "a.test", badDates},
        {"root not given", {&other}, dayAfterTomorrow, "a.test", unknownAuthority},
        {"another name", {&root}, dayAfterTomorrow, "b.test", "x509: certificate is valid for a.test, not b.test"},
    };
    // Valid only from tomorrow, so verifying it at the present time must fail on dates.
    const pki::Issued leaf = pki::issue({.dnsNames = {"a.test"}, .validFromDays = 1, .validToDays = 30}, &root);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own verifier, built from the roots and the time it lists.
        const ChainVerifier verify = verifierTrusting(storeWith(c.roots), c.at);
        pki::expectVerdict(verify(chainOf(leaf, nullptr), c.serverName), c.failure);
    }
}

// Turns owned byte vectors into the spans parseCertificates reads; der outlives the spans for the
// length of the call.
Result<std::vector<X509Ptr>> parse(const std::vector<std::vector<uint8_t>>& der) {
    std::vector<std::span<const uint8_t>> views(der.begin(), der.end());
    return parseCertificates(views);
}

// Certificates come out in the order they went in, compared by content with X509_cmp.
TEST(ParseCertificates, ReadsEachInOrder) {
    const pki::Issued leaf = pki::issue({.commonName = "leaf"});
    const Result<std::vector<X509Ptr>> certs =
        parse({pki::der(leaf.certificate.get()), pki::der(pki::testRoot().authority.certificate.get())});
    ASSERT_TRUE(certs.ok()) << certs.error().text;
    ASSERT_EQ(certs->size(), 2u);
    EXPECT_EQ(X509_cmp((*certs)[0].get(), leaf.certificate.get()), 0);
    EXPECT_EQ(X509_cmp((*certs)[1].get(), pki::testRoot().authority.certificate.get()), 0);
}

TEST(ParseCertificates, RefusesWhatIsNoCertificate) {
    const std::vector<uint8_t> good = pki::der(pki::issue({.commonName = "leaf"}).certificate.get());
    std::vector<uint8_t> trailing = good;
    trailing.push_back(0);
    // Together with trailing, two malformed variants of a good certificate: one has a zero byte
    // appended, the other lacks its last byte.
    const std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
    const struct {
        const char* name;
        std::vector<std::vector<uint8_t>> der;
        std::string reason;
    } cases[] = {
        {"garbage", {{0x01, 0x02, 0x03}}, "nested asn1 error"},
        {"empty", {{}}, "too small"},
        {"truncated", {good, truncated}, "nested asn1 error"},
        {"trailing byte", {trailing}, "trailing data"},
    };
    // Every case fails the whole call, including the one whose first certificate is good, with a
    // badCertificate alert code and the decoder's reason after a fixed prefix.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<std::vector<X509Ptr>> certs = parse(c.der);
        ASSERT_FALSE(certs.ok());
        EXPECT_EQ(certs.error().text, "tls: failed to parse certificate from server: " + c.reason);
        EXPECT_EQ(certs.error().code, alertCode(Alert::badCertificate));
    }
}

// Returns null after recording a failure, so that callers stop on their own ASSERT_TRUE.
X509Ptr parseOne(const std::vector<uint8_t>& der) {
    Result<std::vector<X509Ptr>> certs = parse({der});
    if (!certs) {
        ADD_FAILURE() << certs.error().text;
        return nullptr;
    }
    return std::move(certs->front());
}

// The offset of the last byte of `part` within `whole`.
size_t lastByteOf(const std::vector<uint8_t>& whole, std::span<const uint8_t> part) {
    // ranges::search gives the first match, and its end minus one is the match's final byte: a
    // 6-byte match at offset 10 gives 15.
    const auto found = std::ranges::search(whole, part);
    EXPECT_FALSE(found.empty());
    return size_t(found.end() - whole.begin()) - 1;
}

std::vector<uint8_t> publicKeyDer(X509* cert) {
    unsigned char* bytes = nullptr;
    // DER of the certificate's public key info; a negative length yields an empty vector.
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &bytes);
    std::vector<uint8_t> out(bytes, bytes + std::max(length, 0));
    OPENSSL_free(bytes);
    return out;
}

// A parse is shared by the same bytes, all of them: bytes that differ in
// any one place are parsed for themselves, key and all.
TEST(ParseCertificates, SharesAParseByTheWholeBytes) {
    const pki::Issued issued = pki::issue({.commonName = "shared", .keyType = pki::KeyType::rsa2048});
    const std::vector<uint8_t> good = pki::der(issued.certificate.get());
    const X509Ptr first = parseOne(good);
    ASSERT_TRUE(first);
    // Parsing the same bytes again returns the very same object.
    EXPECT_EQ(parseOne(good).get(), first.get());
    const std::string_view name = "shared";
    const struct {
        const char* name;
        size_t at;
    } changes[] = {
        {"the signature's last byte", good.size() - 1},
        {"a byte of the public key", lastByteOf(good, publicKeyDer(issued.certificate.get()))},
        {"a byte of a name", lastByteOf(good, std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()))},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> changed = good;
        // Flipping the lowest bit changes exactly one byte: at the end of the signature, in the
        // key, or in the first place the name occurs.
        changed[c.at] ^= 1;
        const X509Ptr other = parseOne(changed);
        ASSERT_TRUE(other);
        EXPECT_NE(other.get(), first.get());
        // The new object differs in content, not just in address.
        EXPECT_NE(X509_cmp(other.get(), first.get()), 0);
        // Each changed copy is shared in its turn, and the good bytes still map to their first
        // parse.
        EXPECT_EQ(parseOne(changed).get(), other.get());
        EXPECT_EQ(parseOne(good).get(), first.get());
    }
    const PkeyPtr goodKey(X509_get_pubkey(first.get()));
    std::vector<uint8_t> otherKey = good;
    // The same key byte flipped again shows that the key is read from the changed bytes, since it
    // no longer equals the original.
    otherKey[changes[1].at] ^= 1;
    const PkeyPtr changedKey(X509_get_pubkey(parseOne(otherKey).get()));
    ASSERT_TRUE(goodKey && changedKey);
    EXPECT_NE(EVP_PKEY_eq(goodKey.get(), changedKey.get()), 1);
}

// As many as are kept stay shared; one more in between, and the one used
// longest ago is parsed afresh.
TEST(ParseCertificates, KeepsABoundedNumberUsedLast) {
    const std::vector<uint8_t> base = pki::der(pki::issue({.commonName = "kept"}).certificate.get());
    // Distinct bytes in the signature's last two.
    auto variant = [&base](size_t i) {
        std::vector<uint8_t> der = base;
        // i is written big-endian into the last two bytes, so variant(300) ends in 0x01, 0x2C;
        // indices below 65536 give distinct bytes.
        der[der.size() - 2] = uint8_t(i >> 8);
        der[der.size() - 1] = uint8_t(i);
        return der;
    };
    const X509Ptr watched = parseOne(variant(0));  // held, so that its address is not reused
    // Together with variant(0), this makes exactly kParsedCertificatesKept distinct parses, so
    // none is dropped yet.
    for (size_t i = 1; i < kParsedCertificatesKept; ++i) parseOne(variant(i));
    EXPECT_EQ(parseOne(variant(0)).get(), watched.get());
    // kParsedCertificatesKept variants never seen before are enough to replace every entry kept so
    // far.
    for (size_t i = 1; i <= kParsedCertificatesKept; ++i) parseOne(variant(kParsedCertificatesKept + i));
    // So variant(0) is parsed afresh into a new object.
    EXPECT_NE(parseOne(variant(0)).get(), watched.get());
}

// RSA and EC server keys come back with their type; an Ed25519 key is refused with the
// unsupportedCertificate alert code, and its type is named in the text.
TEST(ServerPublicKey, TakesRsaAndEcOnly) {
    const struct {
        pki::KeyType type;
        int expected;  // the key's type, or 0 when refused
    } cases[] = {{pki::KeyType::rsa2048, EVP_PKEY_RSA}, {pki::KeyType::p256, EVP_PKEY_EC}, {pki::KeyType::ed25519, 0}};
    for (const auto& c : cases) {
        const pki::Issued leaf = pki::issue({.commonName = "leaf", .keyType = c.type});
        const Result<PkeyPtr> key = serverPublicKey(leaf.certificate.get());
        if (c.expected) {
            ASSERT_TRUE(key.ok()) << key.error().text;
            EXPECT_EQ(EVP_PKEY_get_base_id(key->get()), c.expected);
            continue;
        }
        ASSERT_FALSE(key.ok());
        EXPECT_EQ(key.error().text, "tls: server's certificate contains an unsupported type of public key: ED25519");
        EXPECT_EQ(key.error().code, alertCode(Alert::unsupportedCertificate));
    }
}

}  // namespace
}  // namespace tls
