// URLs as the upstream client reads them: RFC 3986 generic syntax, for
// absolute URLs and for references resolved against one (a "Location").
//
// The path is kept both decoded and as written, so that a request goes out
// with the escapes it was given ("%2F" stays "%2F"); the query and the
// fragment are kept as written. Only the path, the user information and the
// fragment are checked for bad "%" escapes: a query is passed on unchecked.
// An empty authority ("http:///x") is not told apart from none: both leave
// the host empty, which a request refuses anyway. Host names are checked for
// their characters only; IDNA conversion happens when an address is formed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace client {

struct Url {
    std::string scheme;          // lower-cased
    std::string user, password;  // decoded
    bool hasUser = false, hasPassword = false;
    std::string host;         // as written: a name, an IPv4 literal or "[v6%zone]" (zone decoded)
    std::string port;         // digits as given; "" when none, also for a ":" with nothing after it
    std::string path;         // decoded
    std::string rawPath;      // the path as written, kept when it is a valid escaping of `path`
    std::string rawQuery;     // without "?"
    bool forceQuery = false;  // an empty query after a "?"
    std::string fragment;     // after "#", as written

    bool operator==(const Url&) const = default;
};

// Failure text: "parse " + withoutPassword(text) + ": " + reason.
Result<Url> parseUrl(std::string_view text);

// `text` as failure texts show it, whether it reads as a URL or not: the
// password of its user information left out ("http://user:secret@h" ->
// "http://user@h"). The user information is what stands before the last "@"
// ahead of the first "/" after "//", or from the start when there is no "//".
std::string withoutPassword(std::string_view text);

// RFC 3986 section 5.2: `reference` read as a URL and resolved against
// `base`, dot segments removed. A reference that cannot be read fails with
// the text of parseUrl.
Result<Url> resolveReference(const Url& base, std::string_view reference);

// scheme://[user@]host[:port]path[?query][#fragment], the path escaped.
// A password is never written.
std::string urlText(const Url& u);
// urlText without any user information: the value of a "Referer".
std::string refererText(const Url& u);

// rawPath when it is a valid escaping of path, else the path escaped anew.
std::string escapedPath(const Url& u);
// The origin-form target of a request: the escaped path ("/" when empty),
// then "?" and the query when there is one. Never the fragment.
std::string requestTarget(const Url& u);

// The host without the brackets of an IPv6 literal (its zone kept).
std::string hostname(const Url& u);
// "443" for https, "80" for http, "1080" for socks5, else "".
std::string defaultPort(std::string_view scheme);
// The number a port written as decimal digits stands for; nullopt for one
// above 65535 and for anything that is not digits alone.
std::optional<uint16_t> portNumber(std::string_view digits);
// host:port to dial or to name in a CONNECT: a name converted to ASCII by
// IDNA, an IPv6 literal in brackets, the scheme's port when none is given.
Result<std::string> targetAddress(const Url& u);

}  // namespace client
