/*
 * Lowercases whole strings and compares them caselessly, byte by byte, folding only A-Z through
 * the char asciiLower.
 */
#include "base/ascii.h"

#include <algorithm>

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = asciiLower(c);
    return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}
