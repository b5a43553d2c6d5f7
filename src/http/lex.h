// The lexical pieces every HTTP and media-type parser shares: character
// classes, hex digits, ASCII case and trimming. One copy, so that two
// parsers cannot disagree on what a blank or a token is.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace http {

namespace detail {
constexpr std::array<bool, 256> tokenTable(std::string_view separators) {
    std::array<bool, 256> t{};
    for (int c = 0x21; c < 0x7f; ++c) t[size_t(c)] = true;
    for (char c : separators) t[static_cast<unsigned char>(c)] = false;
    return t;
}
inline constexpr auto httpToken = tokenTable("()<>@,;:\\\"/[]?={}");
// A media type's token (RFC 2045) allows "{" and "}".
inline constexpr auto mimeToken = tokenTable("()<>@,;:\\\"/[]?=");
}  // namespace detail

// A token character of RFC 7230: field names and methods.
constexpr bool isTokenChar(unsigned char c) { return detail::httpToken[c]; }
// A token character of RFC 2045: media types and their parameters.
constexpr bool isMimeTokenChar(unsigned char c) { return detail::mimeToken[c]; }

bool isToken(std::string_view s);
bool isMimeToken(std::string_view s);

// Blank: space or tab (RFC 7230's OWS). Space: a blank, CR or LF.
constexpr bool isBlank(char c) { return c == ' ' || c == '\t'; }
constexpr bool isSpace(char c) { return isBlank(c) || c == '\r' || c == '\n'; }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// 0 to 15, or -1 for a byte that is not a hex digit.
constexpr int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }
constexpr char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }
std::string asciiLower(std::string_view s);
bool equalsIgnoringCase(std::string_view a, std::string_view b);

std::string_view trimBlanks(std::string_view s);
std::string_view trimSpace(std::string_view s);

}  // namespace http
