// Reads and writes URLs. Reading splits off the fragment at the first "#",
// then the scheme, the query at the first "?", the authority after "//",
// and leaves the path. Writing is the inverse, shaped so that what is
// written reads back to the same text. Nothing here resolves, dials or
// normalises beyond lower-casing the scheme.
#include "client/url.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/ascii.h"
#include "client/idna.h"
#include "http/host_port.h"
#include "http/target.h"
#include "os/quote.h"

namespace client {

namespace {

constexpr std::string_view unreservedMarks = "-._~";
constexpr std::string_view subDelims = "!$&'()*+,;=";

bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
bool isOneOf(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }
bool isUnreserved(char c) { return isAlnum(c) || isOneOf(c, unreservedMarks); }
bool isSubDelim(char c) { return isOneOf(c, subDelims); }
// A control byte is one below 0x20 or 0x7f. The unsigned cast keeps bytes of 0x80 and above, which
// a signed char holds as negative, from counting as controls.
bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// An escape is "%" followed by two hex digits that both lie inside `s`: "%4" at the end of a
// string is not one.
bool isEscapeAt(std::string_view s, size_t i) {
    return i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0;
}

// The first "%" that does not start an escape: "%" and up to two bytes.
std::optional<std::string_view> badEscape(std::string_view s) {
    // The reported text is cut off at the end of `s`: in "a%4" it is "%4".
    for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 1))
        if (!isEscapeAt(s, i)) return s.substr(i, 3);
    return std::nullopt;
}

Error escapeFailure(std::string_view escape) { return failure("invalid URL escape " + quoteString(escape)); }

// Every byte is allowed by `keep`, or is "%" starting an escape.
template <class Keep>
bool validEscaping(std::string_view s, Keep keep) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' ? !isEscapeAt(s, i) : !keep(s[i])) return false;
        // A valid escape's two hex digits are skipped, so they are never tested against `keep`.
        if (s[i] == '%') i += 2;
    }
    return true;
}

// The bytes a path may carry unescaped: RFC 3986's pchar and "/", and the
// brackets, which browsers send as they are.
bool pathKeeps(char c) { return isUnreserved(c) || isSubDelim(c) || isOneOf(c, ":@/[]"); }

template <class Keep>
std::string escape(std::string_view s, Keep keep) {
    // Kept bytes are copied as they are, and every other byte becomes an upper-case escape: a
    // space becomes "%20", the byte 0xE9 becomes "%E9".
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : s) {
        if (keep(c)) {
            out.push_back(c);
        } else {
            const auto b = static_cast<unsigned char>(c);
            out += {'%', hexDigits[b >> 4], hexDigits[b & 15]};
        }
    }
    return out;
}

// Removes "scheme:" from the front of `rest` and returns the scheme, or ""
// when `rest` does not begin with one.
Result<std::string_view> takeScheme(std::string_view& rest) {
    // A scheme is a letter, then letters, digits, "+", "-" or ".", ended by ":". The first other
    // byte ends the search with no scheme: "a/b:c" has none, and "1a:b" has none because a digit
    // cannot come first. A ":" at the front fails.
    for (size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (isAlpha(c)) continue;
        if (i > 0 && (isDigit(c) || isOneOf(c, "+-."))) continue;
        if (c != ':') break;
        if (i == 0) return failure("missing protocol scheme");
        const std::string_view scheme = rest.substr(0, i);
        rest.remove_prefix(i + 1);
        return scheme;
    }
    return std::string_view();
}

Result<void> readUserinfo(Url& u, std::string_view info) {
    // "@" is taken too: the authority ends at the last one, and passwords
    // are written with it unescaped often enough.
    if (!validEscaping(info, [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }))
        return failure("invalid userinfo");
    // The first ":" splits the user from the password, and later ones stay in the password:
    // "u:p:q" gives user "u" and password "p:q". hasUser is set even for an empty user, as in
    // "@host".
    const size_t colon = info.find(':');
    u.hasUser = true;
    u.user = http::decodeEscapes(info.substr(0, colon));
    if (colon != std::string_view::npos) {
        u.hasPassword = true;
        u.password = http::decodeEscapes(info.substr(colon + 1));
    }
    return {};
}

// An IPv6 literal between brackets, with an optional zone after "%25"
// (RFC 6874). The zone is kept decoded behind a single "%".
Result<std::string> readIPv6(std::string_view literal) {
    // The address runs to the first "%"; whatever follows it must be the zone.
    const size_t percent = literal.find('%');
    const std::string address(literal.substr(0, percent));
    const std::optional<http::IpAddress> ip = http::parseIpAddress(address);
    if (!ip || !ip->v6) return failure("invalid IPv6 address " + quoteString(address) + " in host");
    // The host keeps its brackets, so later code can tell an IPv6 literal by them.
    if (percent == std::string_view::npos) return "[" + address + "]";
    const std::string_view zone = literal.substr(percent);
    // The zone must have at least one byte after "%25", and that rest may hold only unreserved
    // bytes or escapes. "fe80::1%25eth0" is stored as "[fe80::1%eth0]".
    if (!zone.starts_with("%25") || zone.size() == 3 || !validEscaping(zone.substr(3), isUnreserved))
        return failure("invalid IPv6 zone " + quoteString(zone) + " in host");
    return "[" + address + "%" + http::decodeEscapes(zone.substr(3)) + "]";
}

// A registered name or an IPv4 literal: no ":" and no "%"; UTF-8 is let
// through for IDNA.
bool hostKeeps(char c) { return isUnreserved(c) || isSubDelim(c) || static_cast<unsigned char>(c) >= 0x80; }

Result<void> readHostPort(Url& u, std::string_view s) {
    std::string_view rest;
    if (s.starts_with('[')) {
        // The literal ends at the first "]"; what follows it must be empty or a port.
        const size_t close = s.find(']');
        if (close == std::string_view::npos) return failure("missing ']' in host");
        Result<std::string> host = readIPv6(s.substr(1, close - 1));
        if (!host) return host.error();
        u.host = std::move(*host);
        rest = s.substr(close + 1);
    } else {
        // Without brackets, the host runs to the first ":", so a ":" never reaches hostKeeps.
        const std::string_view host = s.substr(0, s.find(':'));
        if (auto bad = std::find_if_not(host.begin(), host.end(), hostKeeps); bad != host.end())
            return failure("invalid character " + quoteString(std::string_view(&*bad, 1)) + " in host name");
        u.host = host;
        rest = s.substr(host.size());
    }
    if (rest.empty()) return {};
    if (rest[0] != ':' || !std::all_of(rest.begin() + 1, rest.end(), isDigit))
        return failure("invalid port " + quoteString(rest) + " after host");
    u.port = rest.substr(1);
    return {};
}

Result<void> readAuthority(Url& u, std::string_view authority) {
    // The last "@" ends the userinfo, which is why readUserinfo accepts "@" inside it.
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        if (Result<void> info = readUserinfo(u, authority.substr(0, at)); !info) return info;
        authority.remove_prefix(at + 1);
    }
    return readHostPort(u, authority);
}

// `written` has passed badEscape().
void setPath(Url& u, std::string_view written) {
    u.path = http::decodeEscapes(written);
    // The written form is kept as rawPath only when every byte of it is one a path may carry or an
    // escape. Otherwise rawPath is empty and escapedPath() escapes the decoded path anew.
    u.rawPath = validEscaping(written, pathKeeps) ? std::string(written) : std::string();
}

std::string_view firstSegment(std::string_view path) { return path.substr(0, path.find('/')); }

Result<Url> readUrl(std::string_view text) {
    if (std::any_of(text.begin(), text.end(), isControl)) return failure("invalid control character in URL");
    const size_t hash = text.find('#');
    // The fragment is stored still escaped, only checked for bad escapes below.
    const std::string_view fragment = hash == std::string_view::npos ? "" : text.substr(hash + 1);
    std::string_view rest = text.substr(0, hash);

    Url u;
    Result<std::string_view> scheme = takeScheme(rest);
    if (!scheme) return scheme.error();
    // Only the scheme is lower-cased; host and path keep their case.
    u.scheme = asciiLower(*scheme);
    if (const size_t q = rest.find('?'); q != std::string_view::npos) {
        u.rawQuery = rest.substr(q + 1);
        // Marks a "?" with nothing after it, so that writing the URL gives the "?" back.
        u.forceQuery = u.rawQuery.empty();
        rest = rest.substr(0, q);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        // The query and fragment are already gone, so the authority ends at the first "/" or at
        // the end.
        const size_t slash = std::min(rest.find('/'), rest.size());
        if (Result<void> authority = readAuthority(u, rest.substr(0, slash)); !authority) return authority.error();
        rest.remove_prefix(slash);
    } else if (u.scheme.empty() && firstSegment(rest).find(':') != std::string_view::npos) {
        // It would read as a scheme once written back.
        return failure("first path segment in URL cannot contain colon");
    }
    if (std::optional<std::string_view> bad = badEscape(rest)) return escapeFailure(*bad);
    setPath(u, rest);
    if (std::optional<std::string_view> bad = badEscape(fragment)) return escapeFailure(*bad);
    u.fragment = fragment;
    return u;
}

// Any one of host, user or port counts as an authority, even when the host is empty.
bool hasAuthority(const Url& u) { return !u.host.empty() || u.hasUser || !u.port.empty(); }
bool hasQuery(const Url& u) { return !u.rawQuery.empty() || u.forceQuery; }

// RFC 3986 section 5.2.4, on an escaped path.
std::string removeDotSegments(std::string_view in) {
    std::string out;
    // Erases from the last "/" of the output. With no "/" there, erase() starts at the end and
    // removes nothing.
    const auto dropLastSegment = [&out] { out.erase(std::min(out.rfind('/'), out.size())); };
    // Each pass removes one dot segment or moves one whole segment to the output. "/a/b/../c/./d"
    // becomes "/a/c/d": "/a" and "/b" are moved, "/../" drops "/b", "/c" is moved, "/./" is
    // removed, and "/d" is moved.
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./") || in.starts_with("/./")) {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../")) {
            in.remove_prefix(3);
            dropLastSegment();
        } else if (in == "/..") {
            in = "/";
            dropLastSegment();
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            const size_t end = std::min(in.find('/', 1), in.size());
            out += in.substr(0, end);
            in.remove_prefix(end);
        }
    }
    return out;
}

// RFC 3986 section 5.2.3, on escaped paths.
std::string mergePaths(const Url& base, std::string_view reference) {
    const std::string basePath = escapedPath(base);
    // A base with an authority and an empty path merges as if its path were "/": the reference "x"
    // becomes "/x".
    if (hasAuthority(base) && basePath.empty()) return "/" + std::string(reference);
    const size_t slash = basePath.rfind('/');
    // Keeps the base path up to its last "/": the base "/a/b" and the reference "c" give "/a/c". A
    // base path without "/" gives the reference alone.
    return (slash == std::string::npos ? std::string() : basePath.substr(0, slash + 1)) + std::string(reference);
}

Url resolve(const Url& base, Url ref) {
    const std::string refPath = escapedPath(ref);
    // A reference with a scheme or an authority replaces the base, with its dots removed. Only a
    // missing scheme is taken from the base, as for "//host/x".
    if (!ref.scheme.empty() || hasAuthority(ref)) {
        if (ref.scheme.empty()) ref.scheme = base.scheme;
        setPath(ref, removeDotSegments(refPath));
        return ref;
    }
    Url t = base;
    t.fragment = ref.fragment;
    // A reference with no path and no query, such as "#top", gives the base with the reference's
    // fragment.
    if (refPath.empty() && !hasQuery(ref)) return t;
    t.rawQuery = ref.rawQuery;
    t.forceQuery = ref.forceQuery;
    // A relative path is merged with the base first. The base "/a/b" and the reference "../c"
    // merge to "/a/../c", and removing the dots gives "/c". A reference with only a query keeps
    // the base path.
    if (!refPath.empty()) setPath(t, removeDotSegments(refPath.starts_with('/') ? refPath : mergePaths(base, refPath)));
    return t;
}

bool userKeeps(char c) { return isUnreserved(c) || isSubDelim(c); }

std::string hostText(std::string_view host) {
    const size_t percent = host.find('%');
    // Only a bracketed host with a zone needs rewriting. Its zone is escaped again behind "%25",
    // the inverse of readIPv6: "[fe80::1%eth0]" is written "[fe80::1%25eth0]".
    if (!host.starts_with('[') || percent == std::string_view::npos) return std::string(host);
    // The length leaves out the "%" in front and the "]" behind the zone.
    const std::string_view zone = host.substr(percent + 1, host.size() - percent - 2);
    return std::string(host.substr(0, percent)) + "%25" + escape(zone, isUnreserved) + "]";
}

std::string text(const Url& u, bool withUser) {
    std::string out;
    if (!u.scheme.empty()) out += u.scheme + ":";
    std::string path = escapedPath(u);
    // An authority is written whenever there is one, and also when the path
    // would otherwise read as one ("//x") or the scheme has a path-absolute
    // form ("file:///x").
    if (hasAuthority(u) || path.starts_with("//") || (!u.scheme.empty() && path.starts_with('/'))) {
        out += "//";
        // Only the user name is written, never the password, even when withUser is true.
        if (withUser && u.hasUser) out += escape(u.user, userKeeps) + "@";
        out += hostText(u.host);
        if (!u.port.empty()) out += ":" + u.port;
    } else if (u.scheme.empty() && firstSegment(path).find(':') != std::string::npos) {
        path.insert(0, "./");  // so that "a:b" does not read as a scheme
    }
    out += path;
    if (hasQuery(u)) out += "?" + u.rawQuery;
    if (!u.fragment.empty()) out += "#" + u.fragment;
    return out;
}

}  // namespace

Result<Url> parseUrl(std::string_view text) {
    Result<Url> url = readUrl(text);
    // The URL's password is kept out of the failure text.
    if (!url) return failure("parse " + withoutPassword(text) + ": " + url.error().text);
    return url;
}

std::string withoutPassword(std::string_view text) {
    const size_t slashes = text.find("//");
    const size_t start = slashes == std::string_view::npos ? 0 : slashes + 2;
    const size_t at = text.rfind('@', text.find('/', start));
    if (at == std::string_view::npos || at < start) return std::string(text);
    const size_t colon = text.find(':', start);
    if (colon == std::string_view::npos || colon > at) return std::string(text);
    return std::string(text.substr(0, colon)) + std::string(text.substr(at));
}

Result<Url> resolveReference(const Url& base, std::string_view reference) {
    Result<Url> ref = parseUrl(reference);
    if (!ref) return ref;
    return resolve(base, std::move(*ref));
}

std::string urlText(const Url& u) { return text(u, true); }
std::string refererText(const Url& u) { return text(u, false); }

std::string escapedPath(const Url& u) {
    // rawPath is used only while it is still valid and decodes to the current path. A path changed
    // since it was read is escaped again from `path`.
    if (validEscaping(u.rawPath, pathKeeps) && http::decodeEscapes(u.rawPath) == u.path) return u.rawPath;
    return http::escapePath(u.path);
}

std::string requestTarget(const Url& u) {
    std::string target = escapedPath(u);
    // An empty path is sent as "/", since a request target cannot be empty.
    if (target.empty()) target = "/";
    if (hasQuery(u)) target += "?" + u.rawQuery;
    return target;
}

std::string hostname(const Url& u) {
    // Strips the brackets of an IPv6 literal; a zone stays in the result.
    if (u.host.starts_with('[') && u.host.ends_with(']')) return u.host.substr(1, u.host.size() - 2);
    return u.host;
}

std::string defaultPort(std::string_view scheme) {
    if (scheme == "https") return "443";
    if (scheme == "http") return "80";
    if (scheme == "socks5") return "1080";
    return "";
}

std::optional<uint16_t> portNumber(std::string_view digits) {
    uint16_t port = 0;
    const char* const end = digits.data() + digits.size();
    // Parsing into uint16_t makes "65536" out of range. Any byte after the digits, as in "80x",
    // stops early. Either case, like empty digits, gives nullopt.
    const auto [stop, error] = std::from_chars(digits.data(), end, port);
    if (digits.empty() || error != std::errc() || stop != end) return std::nullopt;
    return port;
}

Result<std::string> targetAddress(const Url& u) {
    const std::string port = ":" + (u.port.empty() ? defaultPort(u.scheme) : u.port);
    // A bracketed IPv6 literal is used as it is; a name is converted to ASCII by IDNA first.
    if (u.host.starts_with('[')) return u.host + port;
    Result<std::string> ascii = idnaToAscii(u.host);
    if (!ascii) return ascii;
    return *ascii + port;
}

}  // namespace client
