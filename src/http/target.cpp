// Splits a request target into scheme, authority, path and query, and writes
// paths back out. It reads the origin form, the absolute form, the authority
// form of CONNECT and "*". Nothing is normalised here: the path is kept as
// sent beside its decoded form, and cleaning it is the router's business.
// The opaque part of a target such as "mailto:x" is neither kept nor checked.
#include "http/target.h"

#include <algorithm>
#include <array>

#include "http/lex.h"

namespace http {

namespace {

using ByteSet = std::array<bool, 256>;

// Letters, digits and the bytes of `extra`.
constexpr ByteSet alnumAnd(std::string_view extra) {
    ByteSet set{};
    for (int c = 0; c < 128; ++c) set[size_t(c)] = isAlpha(char(c)) || isDigit(char(c));
    for (unsigned char c : extra) set[c] = true;
    return set;
}

constexpr ByteSet anyByte = [] {
    ByteSet set{};
    set.fill(true);
    return set;
}();
constexpr ByteSet schemeBytes = alnumAnd("+-.");
// Unreserved and sub-delims of RFC 3986.
constexpr ByteSet regNameBytes = alnumAnd("-._~!$&'()*+,;=");
constexpr ByteSet userinfoBytes = alnumAnd("-._~!$&'()*+,;=:");
constexpr ByteSet escapeKeeps = alnumAnd("-_.~$&+,/:;=@");
// A sent path made of these alone is passed on as it came.
constexpr ByteSet sentPathKeeps = alnumAnd("-._~$&+,/:;=@!'()*[]%");

bool in(const ByteSet& set, char c) { return set[static_cast<unsigned char>(c)]; }

bool escapeAt(std::string_view s, size_t i) {
    return i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0;
}

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Every byte is in `allowed`, except "%", which must start an escape.
bool madeOf(std::string_view s, const ByteSet& allowed) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            if (!escapeAt(s, i)) return false;
            i += 2;
        } else if (!in(allowed, s[i])) {
            return false;
        }
    }
    return true;
}

// The position of the ":" ending a scheme at the start of `s`, or 0.
size_t schemeEnd(std::string_view s) {
    if (s.empty() || !isAlpha(s[0])) return 0;
    for (size_t i = 1; i < s.size(); ++i) {
        if (s[i] == ':') return i;
        if (!in(schemeBytes, s[i])) return 0;
    }
    return 0;
}

// A decimal octet of RFC 3986: 0-255 without leading zeros.
bool isDecOctet(std::string_view s) {
    if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
    int value = 0;
    for (char c : s) {
        if (!isDigit(c)) return false;
        value = value * 10 + (c - '0');
    }
    return value <= 255;
}

bool isIPv4(std::string_view s) {
    for (int i = 0; i < 3; ++i) {
        size_t dot = s.find('.');
        if (dot == std::string_view::npos || !isDecOctet(s.substr(0, dot))) return false;
        s.remove_prefix(dot + 1);
    }
    return isDecOctet(s);
}

// The number of 16-bit groups in ":"-separated hex groups, an IPv4 address
// counting two where `ipv4Tail` allows one at the end; -1 when malformed.
int ipv6Groups(std::string_view s, bool ipv4Tail) {
    if (s.empty()) return 0;
    int groups = 0;
    while (true) {
        size_t colon = s.find(':');
        std::string_view group = s.substr(0, colon);
        if (colon == std::string_view::npos && ipv4Tail && isIPv4(group)) return groups + 2;
        if (group.empty() || group.size() > 4 ||
            !std::all_of(group.begin(), group.end(), [](char c) { return hexValue(c) >= 0; }))
            return -1;
        ++groups;
        if (colon == std::string_view::npos) return groups;
        s.remove_prefix(colon + 1);
    }
}

// RFC 4291 text form: eight groups, or fewer with one "::" standing for at
// least one zero group; the last 32 bits may be written as IPv4.
bool isIPv6(std::string_view s) {
    size_t elision = s.find("::");
    if (elision == std::string_view::npos) return ipv6Groups(s, true) == 8;
    if (s.find("::", elision + 1) != std::string_view::npos) return false;
    int head = ipv6Groups(s.substr(0, elision), false);
    int tail = ipv6Groups(s.substr(elision + 2), true);
    return head >= 0 && tail >= 0 && head + tail <= 7;
}

bool isPort(std::string_view s) { return std::all_of(s.begin(), s.end(), isDigit); }

// host[:port], the host a registered name, an IPv4 address or "[" IPv6 "]";
// the port may be empty.
bool isHostPort(std::string_view s) {
    size_t hostEnd;
    if (s.starts_with('[')) {
        hostEnd = s.find(']');
        if (hostEnd == std::string_view::npos || !isIPv6(s.substr(1, hostEnd - 1))) return false;
        ++hostEnd;
    } else {
        hostEnd = std::min(s.find(':'), s.size());
        if (!madeOf(s.substr(0, hostEnd), regNameBytes)) return false;
    }
    std::string_view rest = s.substr(hostEnd);
    return rest.empty() || (rest[0] == ':' && isPort(rest.substr(1)));
}

// [userinfo@]host[:port]; the user information may not hold a second "@".
bool isAuthority(std::string_view s) {
    size_t at = s.rfind('@');
    if (at == std::string_view::npos) return isHostPort(s);
    return madeOf(s.substr(0, at), userinfoBytes) && isHostPort(s.substr(at + 1));
}

}  // namespace

Result<RequestTarget> parseRequestTarget(std::string_view method, std::string_view target) {
    if (target.empty()) return failure("empty request target");
    if (std::any_of(target.begin(), target.end(), isControl)) return failure("control byte in request target");

    RequestTarget t;
    if (target == "*") {
        t.sentPath = t.path = "*";
        return t;
    }
    const bool authorityForm = method == "CONNECT" && target[0] != '/';
    std::string_view rest = target;
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
        t.query = rest.substr(q);
        rest = rest.substr(0, q);
    }

    bool hasAuthority = authorityForm;
    if (!authorityForm && !rest.starts_with('/')) {
        size_t colon = schemeEnd(rest);
        if (colon == 0) return failure("request target is neither a path nor a URL");
        t.scheme = rest.substr(0, colon);
        rest.remove_prefix(colon + 1);
        hasAuthority = rest.starts_with("//");
        if (hasAuthority) rest.remove_prefix(2);
        else if (!rest.starts_with('/')) rest = {};
    }
    if (hasAuthority) {
        std::string_view authority = rest.substr(0, rest.find('/'));
        if (!isAuthority(authority)) return failure("invalid authority in request target");
        t.authority = authority;
        t.host = authority.substr(authority.rfind('@') + 1);  // npos + 1 is 0
        rest.remove_prefix(authority.size());
    }
    if (!madeOf(rest, anyByte)) return failure("invalid escape in request path");
    t.sentPath = rest;
    t.path = decodeEscapes(rest);
    return t;
}

void appendEscapedPath(std::string& out, std::string_view decoded) {
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    for (char c : decoded) {
        if (in(escapeKeeps, c)) {
            out.push_back(c);
        } else {
            const auto b = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(hexDigits[b >> 4]);
            out.push_back(hexDigits[b & 15]);
        }
    }
}

std::string decodeEscapes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            out.push_back(char(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::string escapePath(std::string_view decoded) {
    std::string out;
    out.reserve(decoded.size());
    appendEscapedPath(out, decoded);
    return out;
}

// An empty path (a plain authority or an opaque target) is written as "/",
// so that the result is always usable as an origin-form target.
std::string requestURI(const RequestTarget& target) {
    const std::string& sent = target.sentPath;
    std::string uri;
    if (sent.empty()) uri = "/";
    else if (std::all_of(sent.begin(), sent.end(), [](char c) { return in(sentPathKeeps, c); })) uri = sent;
    else appendEscapedPath(uri, target.path);
    uri += target.query;
    return uri;
}

}  // namespace http
