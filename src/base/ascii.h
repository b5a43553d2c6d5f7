// ASCII character classes, hex digits and case, for every protocol and file
// format we read. Only A-Z and a-z have a case here: bytes of 0x80 and up
// are left alone, whatever locale the process runs in.
#pragma once

#include <string>
#include <string_view>

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool isLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool isAlpha(char c) { return isUpper(c) || isLower(c); }

// 0 to 15, or -1 for a byte that is not a hex digit.
constexpr int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char asciiLower(char c) { return isUpper(c) ? char(c - 'A' + 'a') : c; }
constexpr char asciiUpper(char c) { return isLower(c) ? char(c - 'a' + 'A') : c; }
std::string asciiLower(std::string_view s);
bool equalsIgnoringCase(std::string_view a, std::string_view b);
