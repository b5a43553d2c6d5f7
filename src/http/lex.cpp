/*
 * Whole-string token checks and trimming, built on the per-character classes of lex.h.
 */
#include "http/lex.h"

#include <algorithm>

namespace http {

// An empty string is never a token.
bool isToken(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(c); });
}

bool isMimeToken(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isMimeTokenChar(c); });
}

// Strips only spaces and tabs, where trimSpace also strips CR and LF; both return a view into the
// argument's storage.
std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace http
