// The server's certificates: DER reading, the chain verified by OpenSSL
// against the system's default trust store (the file and directory that
// SSL_CERT_FILE and SSL_CERT_DIR name, when set) at the current time, or
// against given roots at a given time, and the leaf's key.
//
// Verification collects every fault of the chain instead of stopping at the
// first, so that a chain whose only faults are its dates can be told from an
// untrusted one. It checks no revocation, and the host name by our own rules
// (host_name.h) rather than OpenSSL's.
//
// Parsing is shared between handshakes: a server sends the same chain on
// every connection, and decoding a certificate (its public key above all)
// costs more than verifying the chain and contends on locks inside
// libcrypto when threads do it at once. Only the parse is kept; every
// handshake verifies the chain it was sent.
#include "tls/certificates.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "tls/alert.h"
#include "tls/host_name.h"

namespace tls {
namespace {

Error parseFailure(const char* fallback) {
    const unsigned long code = ERR_peek_last_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return peerFailure(std::string("tls: failed to parse certificate from server: ") + (reason ? reason : fallback),
                       Alert::badCertificate);
}

X509Ptr shared(X509* cert) {
    X509_up_ref(cert);
    return X509Ptr(cert);
}

struct HeldCertificate {
    std::vector<uint8_t> der;
    X509Ptr cert;
    uint64_t lastUse;
};

auto holding(std::span<const uint8_t> der) {
    return [der](const HeldCertificate& held) { return std::ranges::equal(held.der, der); };
}

// The certificates parsed last, by their whole DER bytes; the one used
// longest ago makes room.
class ParsedCertificates {
public:
    X509Ptr find(std::span<const uint8_t> der) {
        std::lock_guard guard(lock_);
        const auto held = std::ranges::find_if(entries_, holding(der));
        if (held == entries_.end()) return nullptr;
        held->lastUse = ++uses_;
        return shared(held->cert.get());
    }

    void keep(std::span<const uint8_t> der, X509* cert) {
        std::lock_guard guard(lock_);
        // Another thread may have parsed the same bytes meanwhile.
        if (std::ranges::any_of(entries_, holding(der))) return;
        HeldCertificate entry{{der.begin(), der.end()}, shared(cert), ++uses_};
        if (entries_.size() < kParsedCertificatesKept) {
            entries_.push_back(std::move(entry));
            return;
        }
        *std::ranges::min_element(entries_, {}, &HeldCertificate::lastUse) = std::move(entry);
    }

private:
    std::mutex lock_;
    std::vector<HeldCertificate> entries_;
    uint64_t uses_ = 0;
};

// For the process, never freed, as the trust store: libcrypto may be shut
// down before static objects are destroyed.
ParsedCertificates& parsedCertificates() {
    static ParsedCertificates* const parsed = new ParsedCertificates;
    return *parsed;
}

Result<X509Ptr> parseCertificate(std::span<const uint8_t> der) {
    if (X509Ptr held = parsedCertificates().find(der)) return held;
    ERR_clear_error();
    const unsigned char* next = der.data();
    X509Ptr cert(d2i_X509(nullptr, &next, long(der.size())));
    if (!cert) return parseFailure("malformed certificate");
    if (next != der.data() + der.size()) return parseFailure("trailing data");
    parsedCertificates().keep(der, cert.get());
    return cert;
}

// Loaded once for the process: reading the system's bundle of some 140
// roots takes tens of milliseconds, many times a whole handshake. OpenSSL's
// store is safe to share between threads, and the static's initialisation
// is guarded. So the environment counts as it is at the first verification.
X509_STORE* trustStore() {
    static X509_STORE* const store = [] {
        X509_STORE* made = X509_STORE_new();
        if (made && X509_STORE_set_default_paths(made) != 1) {
            X509_STORE_free(made);
            made = nullptr;
        }
        ERR_clear_error();
        return made;
    }();
    return store;
}

using StoreContextPtr = std::unique_ptr<X509_STORE_CTX, OpenSslFree<X509_STORE_CTX_free>>;
struct StackFree {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};
using CertificateStackPtr = std::unique_ptr<STACK_OF(X509), StackFree>;

// Records each fault and lets verification go on.
int collectFault(int ok, X509_STORE_CTX* ctx) {
    if (!ok) {
        auto* faults = static_cast<std::set<int>*>(X509_STORE_CTX_get_app_data(ctx));
        faults->insert(X509_STORE_CTX_get_error(ctx));
    }
    return 1;
}

// At the current time when `at` is empty.
Result<std::set<int>> chainFaults(const std::vector<X509Ptr>& chain, X509_STORE* store, std::optional<std::time_t> at) {
    StoreContextPtr ctx(X509_STORE_CTX_new());
    CertificateStackPtr untrusted(sk_X509_new_null());
    if (!store || !ctx || !untrusted) return failure("x509: cannot set up certificate verification");
    for (size_t i = 1; i < chain.size(); ++i)
        if (!sk_X509_push(untrusted.get(), chain[i].get())) return failure("x509: out of memory");
    std::set<int> faults;
    if (X509_STORE_CTX_init(ctx.get(), store, chain.front().get(), untrusted.get()) != 1 ||
        X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER) != 1)
        return failure("x509: cannot set up certificate verification");
    if (at) X509_STORE_CTX_set_time(ctx.get(), 0, *at);
    X509_STORE_CTX_set_app_data(ctx.get(), &faults);
    X509_STORE_CTX_set_verify_cb(ctx.get(), collectFault);
    if (X509_verify_cert(ctx.get()) != 1) faults.insert(X509_STORE_CTX_get_error(ctx.get()));
    ERR_clear_error();
    return faults;
}

bool onlyDates(const std::set<int>& faults) {
    for (int fault : faults)
        if (fault != X509_V_ERR_CERT_NOT_YET_VALID && fault != X509_V_ERR_CERT_HAS_EXPIRED) return false;
    return true;
}

}  // namespace

Result<std::vector<X509Ptr>> parseCertificates(std::span<const std::span<const uint8_t>> der) {
    std::vector<X509Ptr> certs;
    for (std::span<const uint8_t> one : der) {
        Result<X509Ptr> cert = parseCertificate(one);
        if (!cert) return cert.error();
        certs.push_back(std::move(*cert));
    }
    return certs;
}

namespace {

Result<void> verifyChain(const std::vector<X509Ptr>& chain, std::string_view serverName, X509_STORE* store,
                         std::optional<std::time_t> at) {
    if (chain.empty()) return peerFailure("x509: certificate signed by unknown authority", Alert::badCertificate);
    const Result<std::set<int>> faults = chainFaults(chain, store, at);
    if (!faults) return faults.error();
    if (faults->empty()) return checkHostName(chain.front().get(), serverName);
    if (onlyDates(*faults))
        return peerFailure("x509: certificate has expired or is not yet valid", Alert::badCertificate);
    return peerFailure("x509: certificate signed by unknown authority", Alert::badCertificate);
}

}  // namespace

Result<void> verifyServerChain(const std::vector<X509Ptr>& chain, std::string_view serverName) {
    return verifyChain(chain, serverName, trustStore(), std::nullopt);
}

ChainVerifier verifierTrusting(TrustStorePtr roots, std::time_t at) {
    return [roots = std::move(roots), at](const std::vector<X509Ptr>& chain, std::string_view serverName) {
        return verifyChain(chain, serverName, roots.get(), at);
    };
}

Result<PkeyPtr> serverPublicKey(X509* leaf) {
    PkeyPtr key(X509_get_pubkey(leaf));
    ERR_clear_error();
    const int type = key ? EVP_PKEY_get_base_id(key.get()) : NID_undef;
    if (type == EVP_PKEY_RSA || type == EVP_PKEY_EC) return key;
    // Named by the key's algorithm identifier, which also names a key that
    // OpenSSL cannot decode.
    ASN1_OBJECT* algorithm = nullptr;
    X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(leaf));
    char name[128] = "";
    OBJ_obj2txt(name, sizeof name, algorithm, 0);
    return peerFailure(std::string("tls: server's certificate contains an unsupported type of public key: ") + name,
                       Alert::unsupportedCertificate);
}

}  // namespace tls
