/*
 * Parses a content-type string into a lower-cased type and a map of parameters, and writes one
 * back out. parseMediaType checks the text before the first semicolon, then takes "; name=value"
 * pieces one at a time through takeParameter, which reads a token or a quoted value. Names holding
 * "*" are grouped by base name and joined only after every parameter is read, so their parts may
 * come in any order. formatMediaType quotes every value that is not a token.
 */
#include "mime/media_type.h"

#include <optional>

#include "http/lex.h"
#include "mime/unicode.h"

namespace mime {

namespace {

bool isTypeAndSubtype(std::string_view s) {
    size_t slash = s.find('/');
    if (slash == std::string_view::npos) return http::isMimeToken(s);
    return http::isMimeToken(s.substr(0, slash)) && http::isMimeToken(s.substr(slash + 1));
}

std::string_view takeToken(std::string_view& s) {
    size_t n = 0;
    while (n < s.size() && http::isMimeTokenChar(s[n])) ++n;
    std::string_view token = s.substr(0, n);
    s.remove_prefix(n);
    return token;
}

// A quoted string at the start of s. A backslash escapes a following
// non-token character only; before a token character it stands for itself.
std::optional<std::string> takeQuoted(std::string_view& s) {
    std::string value;
    // Starts at 1 to skip the opening quote that takeValue checked. s advances only when a closing
    // quote is found; an unterminated string or a raw CR or LF fails.
    for (size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            s.remove_prefix(i + 1);
            return value;
        }
        // For example a backslash before a quote gives just the quote, but a backslash before "a"
        // keeps both characters.
        if (c == '\\' && i + 1 < s.size() && !http::isMimeTokenChar(s[i + 1])) c = s[++i];
        if (c == '\r' || c == '\n') return std::nullopt;
        value += c;
    }
    return std::nullopt;
}

std::optional<std::string> takeValue(std::string_view& s) {
    if (s.starts_with('"')) return takeQuoted(s);
    std::string_view token = takeToken(s);
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

struct Parameter {
    std::string name;
    std::string value;
};

// "; name = value" at the start of s; s is advanced only on success.
std::optional<Parameter> takeParameter(std::string_view& s) {
    // Works on a copy so a failed parameter leaves s in place for parseMediaType to inspect.
    std::string_view rest = s;
    if (!rest.starts_with(';')) return std::nullopt;
    rest = skipUnicodeSpace(rest.substr(1));
    std::string name = asciiLower(takeToken(rest));
    if (name.empty()) return std::nullopt;
    rest = skipUnicodeSpace(rest);
    if (!rest.starts_with('=')) return std::nullopt;
    rest = skipUnicodeSpace(rest.substr(1));
    std::optional<std::string> value = takeValue(rest);
    if (!value) return std::nullopt;
    s = rest;
    return Parameter{std::move(name), std::move(*value)};
}

// The parts of one RFC 2231 parameter, keyed by what follows its base name:
// "*" (one encoded value), "*0", "*1"... (continuations), "*0*"... (encoded
// continuations).
using ExtendedParts = std::map<std::string, std::string, std::less<>>;

bool percentDecode(std::string_view s, std::string& out) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Each "%" needs two digits that hexValue accepts, or the whole piece fails; "%41" gives
        // 4*16+1 = 65.
        int high = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
        int low = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
        if (high < 0 || low < 0) return false;
        out += char(high * 16 + low);
        i += 2;
    }
    return true;
}

// Removes "charset'language'" and says whether the charset is one we decode.
bool takeCharset(std::string_view& s) {
    // For "utf-8'en'a%20b" this leaves "a%20b" and accepts. With fewer than two apostrophes s is
    // left as it was and the piece fails.
    size_t first = s.find('\'');
    size_t second = first == std::string_view::npos ? first : s.find('\'', first + 1);
    if (second == std::string_view::npos) return false;
    std::string_view charset = s.substr(0, first);
    s.remove_prefix(second + 1);
    return equalsIgnoringCase(charset, "us-ascii") || equalsIgnoringCase(charset, "utf-8");
}

bool decodePiece(std::string_view piece, bool first, std::string& out) {
    // Only the first piece carries the charset and language prefix.
    return (!first || takeCharset(piece)) && percentDecode(piece, out);
}

// The value that the parts spell, or nothing when they hold no first part.
// A part that cannot be decoded makes the whole value empty.
std::optional<std::string> joinExtended(const ExtendedParts& parts) {
    std::string value;
    // A lone "*" part wins over any numbered parts of the same name.
    if (auto whole = parts.find("*"); whole != parts.end())
        return decodePiece(whole->second, true, value) ? value : std::string();
    bool sound = true;
    size_t n = 0;
    // Numbers must run from 0 without gaps: with parts *0, *1 and *3 the loop stops at *2, so *3
    // is ignored. When both a plain and an encoded part share a number, the plain one is taken.
    for (;; ++n) {
        std::string key(1, '*');
        key += std::to_string(n);
        if (auto plain = parts.find(key); plain != parts.end()) {
            value += plain->second;
            continue;
        }
        auto encoded = parts.find(key + "*");
        if (encoded == parts.end()) break;
        // After one failure, later encoded pieces are no longer decoded.
        sound = sound && decodePiece(encoded->second, n == 0, value);
    }
    // Without a *0 or *0* part the parameter is dropped rather than set empty.
    if (n == 0) return std::nullopt;
    return sound ? value : std::string();
}

}  // namespace

Result<MediaType> parseMediaType(std::string_view text) {
    size_t semicolon = text.find(';');
    std::string lowered = toLowerUnicode(text.substr(0, semicolon));
    MediaType result{std::string(trimUnicodeSpace(lowered)), {}};
    if (!isTypeAndSubtype(result.type)) return failure("mime: no media type");

    std::map<std::string, ExtendedParts, std::less<>> extended;
    std::string_view rest = semicolon == std::string_view::npos ? "" : text.substr(semicolon);
    while (!(rest = skipUnicodeSpace(rest)).empty()) {
        std::optional<Parameter> param = takeParameter(rest);
        if (!param) {
            // A lone trailing ";" ends the list quietly, so "text/plain;" parses.
            if (trimUnicodeSpace(rest) == ";") break;
            return failure("mime: invalid media parameter");
        }
        size_t star = param->name.find('*');
        // The name splits at its first star: "title*1*" goes under "title" with key "*1*". A
        // repeat of either kind fails the parse.
        bool added = star == std::string::npos
                         ? result.params.emplace(param->name, param->value).second
                         : extended[param->name.substr(0, star)].emplace(param->name.substr(star), param->value).second;
        if (!added) return failure("mime: duplicate parameter name");
    }
    for (const auto& [name, parts] : extended) {
        std::optional<std::string> value = joinExtended(parts);
        // A joined value replaces a plain parameter of the same base name. A name that begins with
        // "*" has an empty base and is dropped.
        if (value && !name.empty()) result.params[name] = std::move(*value);
    }
    return result;
}

std::string formatMediaType(const MediaType& mediaType) {
    std::string out = mediaType.type;
    for (const auto& [name, value] : mediaType.params) {
        // One non-ASCII value empties the whole result, not just that parameter.
        if (!isAscii(value)) return {};
        out += "; ";
        out += name;
        out += '=';
        if (http::isMimeToken(value)) {
            out += value;
            continue;
        }
        out += '"';
        for (char c : value) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out;
}

}  // namespace mime
