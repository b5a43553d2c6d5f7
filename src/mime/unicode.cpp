#include "mime/unicode.h"

#include <algorithm>
#include <cstdint>

#include "os/utf8.h"

namespace mime {

namespace {

// A run of upper-case letters whose lower-case forms lie `delta` away. In an
// alternating run only every other code point, from `first` on, is upper case.
struct LowerRun {
    char32_t first;
    char32_t last;
    int32_t delta;
    bool alternating;
};

constexpr LowerRun lowerRuns[] = {
    {0x0041, 0x005A, 32, false},
    {0x00C0, 0x00D6, 32, false},
    {0x00D8, 0x00DE, 32, false},
    {0x0100, 0x012E, 1, true},
    {0x0130, 0x0130, 0x0069 - 0x0130, false},
    {0x0132, 0x0136, 1, true},
    {0x0139, 0x0147, 1, true},
    {0x014A, 0x0176, 1, true},
    {0x0178, 0x0178, 0x00FF - 0x0178, false},
    {0x0179, 0x017D, 1, true},
    {0x0370, 0x0372, 1, true},
    {0x0376, 0x0376, 1, false},
    {0x037F, 0x037F, 0x03F3 - 0x037F, false},
    {0x0386, 0x0386, 0x03AC - 0x0386, false},
    {0x0388, 0x038A, 37, false},
    {0x038C, 0x038C, 64, false},
    {0x038E, 0x038F, 63, false},
    {0x0391, 0x03A1, 32, false},
    {0x03A3, 0x03AB, 32, false},
    {0x03CF, 0x03CF, 0x03D7 - 0x03CF, false},
    {0x03D8, 0x03EE, 1, true},
    {0x03F4, 0x03F4, 0x03B8 - 0x03F4, false},
    {0x03F7, 0x03F7, 1, false},
    {0x03F9, 0x03F9, 0x03F2 - 0x03F9, false},
    {0x03FA, 0x03FA, 1, false},
    {0x03FD, 0x03FF, 0x037B - 0x03FD, false},
    {0x0400, 0x040F, 80, false},
    {0x0410, 0x042F, 32, false},
    {0x0460, 0x0480, 1, true},
    {0x048A, 0x04BE, 1, true},
    {0x04C0, 0x04C0, 15, false},
    {0x04C1, 0x04CD, 1, true},
    {0x04D0, 0x052E, 1, true},
    {0x2126, 0x2126, 0x03C9 - 0x2126, false},
    {0x212A, 0x212A, 0x006B - 0x212A, false},
    {0x212B, 0x212B, 0x00E5 - 0x212B, false},
};

struct Decoded {
    char32_t c;
    size_t size;
    bool valid;
};

// The code point at s[i]; a byte that begins no valid sequence stands alone.
Decoded decodeAt(std::string_view s, size_t i) {
    Utf8Step step = decodeUtf8(s.substr(i));
    if (step.kind != Utf8Step::complete) return {0, 1, false};
    return {step.codePoint, step.length, true};
}

}  // namespace

char32_t simpleLower(char32_t c) {
    for (const LowerRun& run : lowerRuns) {
        if (c < run.first || c > run.last) continue;
        if (run.alternating && (c - run.first) % 2 != 0) return c;
        return char32_t(int32_t(c) + run.delta);
    }
    return c;
}

bool isUnicodeSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool isAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string toLowerUnicode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        Decoded d = decodeAt(s, i);
        if (d.valid) appendUtf8(out, simpleLower(d.c));
        else out += s[i];
        i += d.size;
    }
    return out;
}

std::string_view skipUnicodeSpace(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        Decoded d = decodeAt(s, i);
        if (!d.valid || !isUnicodeSpace(d.c)) break;
        i += d.size;
    }
    return s.substr(i);
}

std::string_view trimUnicodeSpace(std::string_view s) {
    s = skipUnicodeSpace(s);
    size_t end = 0;
    for (size_t i = 0; i < s.size();) {
        Decoded d = decodeAt(s, i);
        i += d.size;
        if (!d.valid || !isUnicodeSpace(d.c)) end = i;
    }
    return s.substr(0, end);
}

std::string utf16ToUtf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        bool high = c >= 0xD800 && c <= 0xDBFF;
        bool lowNext = i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF;
        if (high && lowNext) c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
        else if (c >= 0xD800 && c <= 0xDFFF) c = replacementCharacter;
        appendUtf8(out, c);
    }
    return out;
}

}  // namespace mime
