// Content detection from a body's first bytes by a fixed, ordered signature
// table; the first row that matches decides. It looks at no more than 512
// bytes, copies nothing and allocates nothing. It does not check UTF-8, and it
// knows no formats beyond the table.
#include <algorithm>
#include <array>
#include <cstdint>

#include "mime/mime.h"

namespace mime {

namespace {

using namespace std::string_view_literals;

constexpr size_t sniffLength = 512;

constexpr std::string_view htmlType = "text/html; charset=utf-8";
constexpr std::string_view textType = "text/plain; charset=utf-8";

enum class Kind { htmlTag, masked, exactPrefix, mp4, text };

struct Signature {
    Kind kind;
    bool skipsSpace;
    std::string_view pattern;
    std::string_view mask;
    std::string_view result;
};

constexpr Signature htmlTag(std::string_view pattern) { return {Kind::htmlTag, true, pattern, {}, htmlType}; }

constexpr Signature masked(std::string_view pattern, std::string_view mask, std::string_view result) {
    return {Kind::masked, false, pattern, mask, result};
}

constexpr Signature prefix(std::string_view pattern, std::string_view result) {
    return {Kind::exactPrefix, false, pattern, {}, result};
}

// Octal "\0" rather than "\x00" where a hex digit follows, so that no escape
// swallows the next letter.
constexpr Signature signatures[] = {
    htmlTag("<!DOCTYPE HTML"),
    htmlTag("<HTML"),
    htmlTag("<HEAD"),
    htmlTag("<SCRIPT"),
    htmlTag("<IFRAME"),
    htmlTag("<H1"),
    htmlTag("<DIV"),
    htmlTag("<FONT"),
    htmlTag("<TABLE"),
    htmlTag("<A"),
    htmlTag("<STYLE"),
    htmlTag("<TITLE"),
    htmlTag("<B"),
    htmlTag("<BODY"),
    htmlTag("<BR"),
    htmlTag("<P"),
    htmlTag("<!--"),
    {Kind::masked, true, "<?xml", "\xFF\xFF\xFF\xFF\xFF", "text/xml; charset=utf-8"},
    prefix("%PDF-", "application/pdf"),
    prefix("%!PS-Adobe-", "application/postscript"),
    masked("\xFE\xFF\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16be"),
    masked("\xFF\xFE\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16le"),
    masked("\xEF\xBB\xBF\0"sv, "\xFF\xFF\xFF\0"sv, textType),
    prefix("GIF87a", "image/gif"),
    prefix("GIF89a", "image/gif"),
    prefix("\x89PNG\r\n\x1A\n", "image/png"),
    prefix("\xFF\xD8\xFF", "image/jpeg"),
    prefix("BM", "image/bmp"),
    masked("RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"),
    prefix("\0\0\x01\0"sv, "image/vnd.microsoft.icon"),
    masked("RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/wave"),
    masked("FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/aiff"),
    masked(".snd", "\xFF\xFF\xFF\xFF", "audio/basic"),
    masked("OggS\0"sv, "\xFF\xFF\xFF\xFF\xFF", "application/ogg"),
    masked("MThd\0\0\0\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "audio/midi"),
    masked("ID3", "\xFF\xFF\xFF", "audio/mpeg"),
    masked("RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "video/avi"),
    prefix("\x1A\x45\xDF\xA3", "video/webm"),
    prefix("Rar \x1A\x07\0"sv, "application/x-rar-compressed"),
    prefix("PK\x03\x04", "application/zip"),
    prefix("\x1F\x8B\x08", "application/x-gzip"),
    {Kind::mp4, false, {}, {}, "video/mp4"},
    {Kind::text, true, {}, {}, textType},
};

static_assert(std::size(signatures) == 43);
static_assert(std::all_of(std::begin(signatures), std::end(signatures), [](const Signature& s) {
    return s.kind != Kind::masked || s.pattern.size() == s.mask.size();
}));

bool isSpace(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The control bytes that text never holds; tab, line feed, form feed, carriage
// return and escape (1B) count as text.
constexpr auto binaryBytes = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = c <= 0x08 || c == 0x0B || (c >= 0x0E && c != 0x1B);
    return table;
}();

// The pattern's capital letters match either case; a blank or ">" must follow.
bool matchesHtmlTag(std::string_view data, std::string_view pattern) {
    if (data.size() <= pattern.size()) return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        unsigned char want = pattern[i];
        unsigned char got = data[i];
        if (want >= 'A' && want <= 'Z') got &= 0xDF;
        if (got != want) return false;
    }
    char next = data[pattern.size()];
    return next == ' ' || next == '>';
}

bool matchesMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
    if (data.size() < mask.size()) return false;
    for (size_t i = 0; i < mask.size(); ++i)
        if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
            static_cast<unsigned char>(pattern[i]))
            return false;
    return true;
}

// An "ftyp" box at the start whose brands include "mp4"; the minor version,
// at offset 12, is not a brand.
bool matchesMp4(std::string_view data) {
    if (data.size() < 12) return false;
    uint32_t boxSize = 0;
    for (size_t i = 0; i < 4; ++i) boxSize = boxSize << 8 | static_cast<unsigned char>(data[i]);
    if (boxSize % 4 != 0 || boxSize > data.size() || data.substr(4, 4) != "ftyp") return false;
    for (size_t offset = 8; offset < boxSize; offset += 4)
        if (offset != 12 && data.substr(offset, 3) == "mp4") return true;
    return false;
}

bool isText(std::string_view data) {
    return std::none_of(data.begin(), data.end(), [](unsigned char c) { return binaryBytes[c]; });
}

bool matches(const Signature& row, std::string_view data) {
    switch (row.kind) {
    case Kind::htmlTag: return matchesHtmlTag(data, row.pattern);
    case Kind::masked: return matchesMasked(data, row.pattern, row.mask);
    case Kind::exactPrefix: return data.starts_with(row.pattern);
    case Kind::mp4: return matchesMp4(data);
    case Kind::text: return isText(data);
    }
    return false;
}

}  // namespace

std::string_view sniffContentType(std::string_view data) {
    data = data.substr(0, sniffLength);
    size_t firstNonSpace = 0;
    while (firstNonSpace < data.size() && isSpace(data[firstNonSpace])) ++firstNonSpace;
    std::string_view afterSpace = data.substr(firstNonSpace);
    for (const Signature& row : signatures)
        if (matches(row, row.skipsSpace ? afterSpace : data)) return row.result;
    return "application/octet-stream";
}

}  // namespace mime
