/*
 * Builds the quoted literal in one pass, one UTF-8 step at a time; a step that does not decode
 * costs only its first byte, so decoding resumes at the next byte.
 */
#include "os/quote.h"

#include "os/utf8.h"

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendHex(std::string& out, char32_t value, int digits) {
    // Writes `digits` lower-case hex digits, most significant first: 0x1B with 2 digits gives
    // "1b".
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(hexDigits[(value >> shift) & 0xF]);
}

char shortEscape(unsigned char b) {
    switch (b) {
    case '\a': return 'a';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\v': return 'v';
    case '"': return '"';
    case '\\': return '\\';
    default: return 0;
    }
}

bool invisible(char32_t c) {
    return (c >= 0x80 && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

void appendAscii(std::string& out, unsigned char b) {
    if (const char e = shortEscape(b)) {
        out.push_back('\\');
        out.push_back(e);
    } else if (b < 0x20 || b == 0x7F) {
        out += "\\x";
        appendHex(out, b, 2);
    } else {
        out.push_back(static_cast<char>(b));
    }
}

}  // namespace

std::string quoteString(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    while (!text.empty()) {
        const Utf8Step step = decodeUtf8(text);
        if (step.kind != Utf8Step::complete) {
            out += "\\x";
            // An invalid or cut-off sequence has only its first byte escaped, so a lone 0xFF
            // becomes \xff and the following bytes are decoded afresh.
            appendHex(out, static_cast<unsigned char>(text[0]), 2);
            text.remove_prefix(1);
            continue;
        }
        if (step.codePoint < 0x80) {
            appendAscii(out, static_cast<unsigned char>(text[0]));
        } else if (invisible(step.codePoint)) {
            out += "\\u";
            appendHex(out, step.codePoint, 4);
        } else {
            out.append(text.substr(0, step.length));
        }
        text.remove_prefix(step.length);
    }
    out.push_back('"');
    return out;
}
