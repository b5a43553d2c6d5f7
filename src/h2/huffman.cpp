#include "h2/huffman.h"

#include <array>
#include <cstdint>

namespace h2 {

namespace {

constexpr size_t symbolCount = 257;
constexpr uint16_t endOfString = 256;
constexpr int longestCode = 30;

// The code length of every byte value, then of the end-of-string symbol.
constexpr std::array<uint8_t, symbolCount> codeLengths = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28,  // 0x00
    28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 28,  // 0x10
    6,  10, 10, 12, 13, 6,  8,  11, 10, 10, 8,  11, 8,  6,  6,  6,   // 0x20
    5,  5,  5,  6,  6,  6,  6,  6,  6,  6,  7,  8,  15, 6,  12, 10,  // 0x30
    13, 6,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,   // 0x40
    7,  7,  7,  7,  7,  7,  7,  7,  8,  7,  8,  13, 19, 13, 14, 6,   // 0x50
    15, 5,  6,  5,  6,  5,  6,  6,  6,  5,  7,  7,  6,  6,  6,  5,   // 0x60
    6,  7,  6,  5,  5,  6,  7,  7,  7,  7,  7,  15, 11, 14, 13, 28,  // 0x70
    20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23,  // 0x80
    24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24,  // 0x90
    22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23,  // 0xa0
    21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23,  // 0xb0
    26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,  // 0xc0
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27,  // 0xd0
    20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23,  // 0xe0
    26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26,  // 0xf0
    30,                                                              // end of string
};

// Canonical codes: those of one length are consecutive in symbol order, and
// each length's first code follows the last code of the length before.
struct CanonicalCode {
    std::array<uint32_t, symbolCount> code{};
    std::array<uint32_t, longestCode + 1> first{};   // first code of each length
    std::array<uint16_t, longestCode + 1> count{};   // codes of each length
    std::array<uint16_t, longestCode + 1> offset{};  // where each length starts in `ordered`
    std::array<uint16_t, symbolCount> ordered{};     // symbols by code
    uint64_t end = 0;                                // one past the last code of the longest length
};

constexpr CanonicalCode canonicalCode() {
    CanonicalCode c;
    for (const uint8_t length : codeLengths) ++c.count[length];
    uint64_t next = 0;
    uint16_t index = 0;
    for (int length = 1; length <= longestCode; ++length) {
        c.first[length] = uint32_t(next);
        c.offset[length] = index;
        index = uint16_t(index + c.count[length]);
        next = (next + c.count[length]) << (length < longestCode ? 1 : 0);
    }
    c.end = next;
    std::array<uint32_t, longestCode + 1> taken{};
    for (uint16_t symbol = 0; symbol < symbolCount; ++symbol) {
        const int length = codeLengths[symbol];
        c.code[symbol] = c.first[length] + taken[length];
        c.ordered[c.offset[length] + taken[length]] = symbol;
        ++taken[length];
    }
    return c;
}

constexpr CanonicalCode huffman = canonicalCode();

// Every string of 30 bits begins with a code, so a decoder never meets a
// bit sequence that is no code's prefix, and the end-of-string symbol is
// thirty one-bits, which makes one-bit padding a prefix of it.
static_assert(huffman.end == uint64_t(1) << longestCode);
static_assert(huffman.code[endOfString] == (uint32_t(1) << longestCode) - 1);

}  // namespace

size_t huffmanSize(std::string_view text) {
    size_t bits = 0;
    for (const char c : text) bits += codeLengths[uint8_t(c)];
    return (bits + 7) / 8;
}

void huffmanEncode(std::string_view text, std::string& out) {
    uint64_t pending = 0;  // only its low `count` bits are meaningful
    int count = 0;
    for (const char c : text) {
        const uint8_t symbol = uint8_t(c);
        pending = pending << codeLengths[symbol] | huffman.code[symbol];
        count += codeLengths[symbol];
        for (; count >= 8; count -= 8) out.push_back(char(pending >> (count - 8)));
    }
    if (count > 0) out.push_back(char(pending << (8 - count) | 0xff >> count));
}

HuffmanResult huffmanDecode(std::string_view coded, size_t room, std::string& out) {
    uint32_t bits = 0;
    int length = 0;
    for (const char c : coded) {
        for (int shift = 7; shift >= 0; --shift) {
            bits = bits << 1 | (uint8_t(c) >> shift & 1);
            ++length;
            // Bits that only begin a longer code rank past this length's codes.
            const uint32_t rank = bits - huffman.first[length];
            if (rank >= huffman.count[length]) continue;
            const uint16_t symbol = huffman.ordered[huffman.offset[length] + rank];
            if (symbol == endOfString) return HuffmanResult::endOfString;
            if (room == 0) return HuffmanResult::tooLong;
            out.push_back(char(symbol));
            --room;
            bits = 0;
            length = 0;
        }
    }
    const bool onesOnly = bits == (uint32_t(1) << length) - 1;
    return length <= 7 && onesOnly ? HuffmanResult::ok : HuffmanResult::badPadding;
}

}  // namespace h2
