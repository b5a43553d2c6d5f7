// The server's certificates: reading them, verifying the chain against the
// system's trust store (SSL_CERT_FILE and SSL_CERT_DIR apply) or given roots,
// together with the server name, and taking the leaf's public key.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tls/openssl_ptr.h"

namespace tls {

// How many parsed certificates are kept for their bytes to come again.
constexpr size_t kParsedCertificatesKept = 32;

// DER certificates as the Certificate message lists them, leaf first. One
// that cannot be read fails with "tls: failed to parse certificate from
// server: " and the reason. Bytes equal to those of one of the last
// kParsedCertificatesKept certificates used give that same object, shared
// between threads: it must not be changed.
Result<std::vector<X509Ptr>> parseCertificates(std::span<const std::span<const uint8_t>> der);

// Whether the server's chain (leaf first, as sent) may be trusted for the
// server name: what the handshake asks before it uses the server's key.
using ChainVerifier = std::function<Result<void>(const std::vector<X509Ptr>& chain, std::string_view serverName)>;

// The chain built from the leaf through the others (untrusted
// intermediates) to a root of the system's trust store at the current time,
// for the SSL server purpose, without revocation, and the host name check
// of checkHostName. Failures: "x509: certificate has expired or is not yet
// valid" when the only faults are times, "x509: certificate signed by
// unknown authority" for any other, and the host name texts; each with
// bad_certificate as code.
Result<void> verifyServerChain(const std::vector<X509Ptr>& chain, std::string_view serverName);

using TrustStorePtr = std::shared_ptr<X509_STORE>;

// The same verification against `roots` alone at the time `at`: it reads no
// file and no clock.
ChainVerifier verifierTrusting(TrustStorePtr roots, std::time_t at);

// The leaf's RSA or EC public key; any other type fails with
// unsupported_certificate as code.
Result<PkeyPtr> serverPublicKey(X509* leaf);

}  // namespace tls
