// The bytes of the client's requests: the GET of an HTTP/1.1 exchange and
// the CONNECT that opens a tunnel through a proxy, with the "Host" value
// and the Basic credentials they carry, and the rule for a CONNECT's
// answer. The client sends no body and no "Connection" field, so neither
// is written here; the request target comes escaped from the caller.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "client/response_reader.h"
#include "http/client_message.h"
#include "http/headers.h"
#include "http/product.h"

namespace client {

using http::kProductName;

// RFC 4648 Base64, with padding.
std::string base64(std::string_view bytes);
// "Basic " and the Base64 form of the user name, ":" and the password.
std::string basicCredentials(std::string_view user, std::string_view password);

// Converts a host name that holds non-ASCII bytes to its ASCII form (IDNA);
// nullopt when it cannot.
using ToASCII = std::function<std::optional<std::string>(std::string_view name)>;

// The "Host" value for a request to `host` (a name or IP literal with an
// optional port): cut at the first blank or "/", the name converted by
// `toASCII` when it is not ASCII (the port kept; a name that cannot be
// converted is sent as it is), and an IPv6 zone dropped ("[fe80::1%eth0]:80"
// gives "[fe80::1]:80"). An ASCII name is kept as it is, case included.
std::string hostFieldValue(std::string_view host, const ToASCII& toASCII);

// How an HTTP/1.1 request goes in the clear through an HTTP proxy: its
// target in absolute form, and the proxy's credentials when it has some.
struct ProxyForm {
    bool absolute = false;
    std::string proxyAuthorization;  // "Basic ..."; "" for none
};

// "<method> <target> HTTP/1.1", "Host", "User-Agent", the request's own
// fields sorted by name, then the ones the connection adds ("Accept-Encoding:
// gzip" when the request asks for it, and "Proxy-Authorization" when given)
// and the empty line.
std::string requestHead(const http::ClientRequest& request, const ProxyForm& proxy);

// "CONNECT <address> HTTP/1.1" for the target address "host:port", with
// "Host", "User-Agent" and, when given, "Proxy-Authorization".
std::string connectRequest(std::string_view address, std::string_view proxyAuthorization);

// A CONNECT answer of 200 opens the tunnel, and the bytes after its head
// belong to the tunnel. Any other status fails with its reason phrase
// alone, empty when the line has none.
Result<void> tunnelAnswer(const ResponseHead& head);

}  // namespace client
