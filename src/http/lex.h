// The lexical pieces every HTTP and media-type parser shares: tokens,
// blanks and trimming, beside the ASCII classes and case of base/ascii.h.
// One copy, so that two parsers cannot disagree on what a blank or a token
// is.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/ascii.h"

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

std::string_view trimBlanks(std::string_view s);
std::string_view trimSpace(std::string_view s);

}  // namespace http
