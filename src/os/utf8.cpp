/*
 * Decodes one UTF-8 sequence at a time and encodes code points as UTF-8 or UTF-16. decodeUtf8
 * takes the sequence length and the allowed range for the second byte from leadOf, then checks
 * each continuation byte and folds its six bits into the code point.
 */
#include "os/utf8.h"

namespace {

// The range a sequence's second byte must fall in, which is what excludes
// overlong forms, surrogates and code points above U+10FFFF; later
// continuation bytes are always 80-BF.
struct Lead {
    std::size_t length;
    unsigned char low;
    unsigned char high;
};

Lead leadOf(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    // Limiting the second byte to 80-9F keeps U+D800-DFFF, the surrogates, from ever decoding.
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    // Continuation bytes 80-BF, C0, C1 and F5-FF begin no sequence.
    return {0, 0, 0};
}

}  // namespace

Utf8Step decodeUtf8(std::string_view bytes) {
    const auto first = static_cast<unsigned char>(bytes[0]);
    if (first < 0x80) return {Utf8Step::complete, first, 1};
    const Lead lead = leadOf(first);
    if (lead.length == 0) return {Utf8Step::invalid, 0, 1};
    // Keeps the lead byte's payload bits, with a mask of 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes;
    // C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = U+00E9.
    char32_t codePoint = first & (0x7F >> lead.length);
    for (std::size_t i = 1; i < lead.length; ++i) {
        // The input ran out, and `length` reports how many bytes were seen.
        if (i == bytes.size()) return {Utf8Step::incomplete, 0, i};
        const auto b = static_cast<unsigned char>(bytes[i]);
        const unsigned char low = i == 1 ? lead.low : 0x80;
        const unsigned char high = i == 1 ? lead.high : 0xBF;
        if (b < low || b > high) return {Utf8Step::invalid, 0, 1};
        codePoint = (codePoint << 6) | (b & 0x3F);
    }
    return {Utf8Step::complete, codePoint, lead.length};
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

void appendUtf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
        return;
    }
    // For U+1F600, subtracting 0x10000 leaves 0xF600, which gives D800|0x3D = D83D and DC00|0x200
    // = DE00.
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 | (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
}
