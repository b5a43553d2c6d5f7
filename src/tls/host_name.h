// Our own check of a certificate against the server name: IP literals
// (also in brackets) against the IP entries; otherwise ASCII-lower-cased
// names without one trailing dot, against the DNS names (or, without a
// subject alternative name, the subject common name), a leftmost "*"
// standing for exactly one label.
#pragma once

#include <string_view>

#include <openssl/x509.h>

#include "base/result.h"

namespace tls {

// Fails with "x509: certificate is valid for A, B, not NAME",
// "x509: certificate is not valid for any names, but wanted to match NAME"
// or "x509: cannot validate certificate for ADDR because it doesn't contain
// any IP SANs".
Result<void> checkHostName(X509* leaf, std::string_view serverName);

}  // namespace tls
