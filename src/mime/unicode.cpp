#include "mime/unicode.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "os/process.h"
#include "os/utf8.h"

namespace mime {

namespace {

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

// The C library's C.UTF-8 locale carries the full simple case mapping. It
// ships with the C library itself, so a system without it is broken: say so
// on one line and end, as when memory runs out.
locale_t openUtf8Locale() {
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (utf8 != locale_t(0)) return utf8;
    if (errno == ENOMEM) throw std::bad_alloc();
    endWithDiagnostic("fatal error: the C.UTF-8 locale is not installed\n");
}

}  // namespace

char32_t simpleLower(char32_t c) {
    static const locale_t utf8 = openUtf8Locale();
    return char32_t(towlower_l(wint_t(c), utf8));
}

bool isUnicodeSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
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
