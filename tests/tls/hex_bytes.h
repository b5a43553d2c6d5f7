// Hexadecimal test vectors to bytes and back.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tls_test {

// Blanks between the digits are allowed.
inline std::vector<uint8_t> unhex(std::string_view hex) {
    std::vector<uint8_t> out;
    // high is the first digit of a pair, or -1 while none waits; an odd digit count leaves the
    // last digit unused.
    int high = -1;
    for (const char c : hex) {
        if (c == ' ' || c == '\n') continue;
        // Bit 0x20 folds an ASCII letter to lower case, so 'B' and 'b' both give 11.
        const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(uint8_t(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

// Lower-case, two digits per byte, no blanks: {0x5a, 0x01} gives "5a01".
inline std::string hex(std::span<const uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline std::vector<uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace tls_test
