// Certificates made by the tests: authorities and leaves with chosen names,
// validity, key type and extended key usage, as DER for unit tests and as
// PEM files for real peers (openssl s_server, nginx).
//
// Every binary that includes this trusts its test root and nothing else:
// before main, SSL_CERT_FILE names a file holding only that root and
// SSL_CERT_DIR an empty directory, since the verifier loads the trust store
// once, at its first use.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "base/result.h"
#include "tls/alert.h"
#include "tls/openssl_ptr.h"

namespace tls::pki {

inline void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what + " failed");
}

enum class KeyType { rsa2048, p256, ed25519 };

inline PkeyPtr makeKey(KeyType type) {
    EVP_PKEY* key = type == KeyType::rsa2048 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                    : type == KeyType::p256  ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                             : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    require(key != nullptr, "key generation");
    return PkeyPtr(key);
}

struct CertificateFields {
    std::string commonName;
    std::vector<std::string> dnsNames;     // with ipAddresses, the subject
    std::vector<std::string> ipAddresses;  // alternative name, left out when both are empty
    long validFromDays = -1;               // relative to now
    long validToDays = 365;
    KeyType keyType = KeyType::p256;
    std::string extendedKeyUsage = "serverAuth";  // OpenSSL's list form; empty for none
    bool authority = false;                       // may sign certificates
};

struct Issued {
    PkeyPtr key;
    X509Ptr certificate;
};

inline void addExtension(X509* cert, X509V3_CTX& ctx, int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    require(ext != nullptr, value.c_str());
    const int added = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    require(added == 1, "X509_add_ext");
}

inline std::string alternativeNames(const CertificateFields& fields) {
    std::string list;
    for (const std::string& name : fields.dnsNames) list += (list.empty() ? "DNS:" : ",DNS:") + name;
    for (const std::string& ip : fields.ipAddresses) list += (list.empty() ? "IP:" : ",IP:") + ip;
    return list;
}

// Signed by issuer, or self-signed when there is none.
inline Issued issue(const CertificateFields& fields, const Issued* issuer = nullptr) {
    Issued made{makeKey(fields.keyType), X509Ptr(X509_new())};
    X509* cert = made.certificate.get();
    require(cert != nullptr, "X509_new");
    uint64_t serial = 0;
    require(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1, "RAND_bytes");
    X509_NAME* subject = X509_get_subject_name(cert);
    if (!fields.commonName.empty())
        require(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                           reinterpret_cast<const unsigned char*>(fields.commonName.c_str()), -1, -1,
                                           0) == 1,
                "subject");
    X509* signer = issuer ? issuer->certificate.get() : cert;
    EVP_PKEY* signingKey = issuer ? issuer->key.get() : made.key.get();
    require(X509_set_version(cert, X509_VERSION_3) == 1 &&
                ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial) == 1 &&
                X509_set_issuer_name(cert, X509_get_subject_name(signer)) == 1 &&
                X509_gmtime_adj(X509_getm_notBefore(cert), fields.validFromDays * 86400) != nullptr &&
                X509_gmtime_adj(X509_getm_notAfter(cert), fields.validToDays * 86400) != nullptr &&
                X509_set_pubkey(cert, made.key.get()) == 1,
            "certificate fields");
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, signer, cert, nullptr, nullptr, 0);
    if (fields.authority) {
        addExtension(cert, ctx, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    if (!fields.extendedKeyUsage.empty()) addExtension(cert, ctx, NID_ext_key_usage, fields.extendedKeyUsage);
    if (const std::string names = alternativeNames(fields); !names.empty())
        addExtension(cert, ctx, NID_subject_alt_name, names);
    // Ed25519 signs the whole message itself: no separate digest.
    const EVP_MD* digest = EVP_PKEY_get_base_id(signingKey) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
    require(X509_sign(cert, signingKey, digest) > 0, "X509_sign");
    return made;
}

inline Issued issueAuthority(const std::string& name, const Issued* issuer = nullptr, long validToDays = 3650) {
    return issue({.commonName = name, .validToDays = validToDays, .extendedKeyUsage = "", .authority = true}, issuer);
}

inline std::vector<uint8_t> der(X509* cert) {
    unsigned char* bytes = nullptr;
    const int length = i2d_X509(cert, &bytes);
    require(length > 0, "i2d_X509");
    std::vector<uint8_t> out(bytes, bytes + length);
    OPENSSL_free(bytes);
    return out;
}

template <class Write>
std::string pem(Write write) {
    BIO* bio = BIO_new(BIO_s_mem());
    require(bio != nullptr && write(bio) == 1, "PEM writing");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string out(data, size_t(length));
    BIO_free(bio);
    return out;
}
inline std::string pem(X509* cert) {
    return pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}
inline std::string pem(EVP_PKEY* key) {
    return pem([&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

inline void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    require(bool(out), "writing a PEM file");
}

// A temporary directory removed with the object.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tls_pki.XXXXXX").string();
        require(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct TestRoot {
    TempDir directory;
    Issued authority = issueAuthority("Test Root");
    std::filesystem::path file = directory.path() / "root.pem";  // its PEM form

    TestRoot() {
        writeFile(file, pem(authority.certificate.get()));
        const std::filesystem::path empty = directory.path() / "no-more-roots";
        std::filesystem::create_directory(empty);
        setenv("SSL_CERT_FILE", file.c_str(), 1);
        setenv("SSL_CERT_DIR", empty.c_str(), 1);
    }
};

// The one root the process trusts; its directory also takes the PEM files.
inline const TestRoot& testRoot() {
    static const TestRoot root;
    return root;
}
inline const TestRoot& trustedBeforeMain = testRoot();

struct PemFiles {
    std::filesystem::path chain;  // the leaf, then the intermediates
    std::filesystem::path key;
};

// Writes NAME.pem and NAME.key for a server that sends leaf and intermediates.
inline PemFiles writePem(const std::string& name, const Issued& leaf,
                         const std::vector<const Issued*>& intermediates = {}) {
    const std::filesystem::path dir = testRoot().directory.path();
    PemFiles files{dir / (name + ".pem"), dir / (name + ".key")};
    std::string chain = pem(leaf.certificate.get());
    for (const Issued* other : intermediates) chain += pem(other->certificate.get());
    writeFile(files.chain, chain);
    writeFile(files.key, pem(leaf.key.get()));
    return files;
}

// A verification's outcome: success when failure is empty, else that text
// from the peer with bad_certificate.
inline void expectVerdict(const Result<void>& result, const std::string& failure) {
    if (failure.empty()) {
        EXPECT_TRUE(result.ok()) << result.error().text;
        return;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, failure);
    EXPECT_EQ(result.error().kind, ErrorKind::peer);
    EXPECT_EQ(result.error().code, alertCode(Alert::badCertificate));
}

}  // namespace tls::pki
