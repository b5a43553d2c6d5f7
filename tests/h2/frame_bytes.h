// Frames for the tests, written out byte by byte so that a test does not
// lean on the writers it checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "../tls/hex_bytes.h"

namespace h2_test {

// Blanks between the digits are allowed.
inline std::string unhex(std::string_view digits) {
    const std::vector<uint8_t> bytes = tls_test::unhex(digits);
    return {bytes.begin(), bytes.end()};
}

inline std::string hex(std::string_view bytes) {
    return tls_test::hex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// A frame: 24-bit length, type, flags, 31-bit stream, then the payload.
inline std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
    const size_t n = payload.size();
    std::string out{char(n >> 16),      char(n >> 8),       char(n),           char(type),  char(flags),
                    char(stream >> 24), char(stream >> 16), char(stream >> 8), char(stream)};
    return out.append(payload);
}

}  // namespace h2_test
