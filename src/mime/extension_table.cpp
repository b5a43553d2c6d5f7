/*
 * Keeps two maps from extension to content type text: one keyed by the spelling as added, one by
 * its Unicode lower-cased form. The constructor and add both store through put, which writes the
 * same value into each map. Lookups try the exact map first and fall back to the lower-cased one.
 * Short ASCII keys are lower-cased in a stack buffer, so those lookups allocate nothing.
 */
#include "mime/extension_table.h"

#include <algorithm>

#include "base/ascii.h"
#include "mime/media_type.h"
#include "mime/unicode.h"

namespace mime {

namespace {

struct BuiltIn {
    std::string_view extension;
    std::string_view type;
};

// clang-format off
constexpr BuiltIn builtIns[] = {
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpg", "image/jpeg"},
    {".js", "application/x-javascript"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".xml", "text/xml; charset=utf-8"},
};
// clang-format on

// Longest all-ASCII extension that lookups lower-case on the stack.
constexpr size_t shortExtension = 10;

// True when there is no charset parameter or its value is empty, so "text/plain; charset=" also
// gets the default.
bool needsCharset(const MediaType& mediaType) {
    auto charset = mediaType.params.find("charset");
    return charset == mediaType.params.end() || charset->second.empty();
}

}  // namespace

ExtensionTable::ExtensionTable() {
    for (const BuiltIn& entry : builtIns) put(entry.extension, std::string(entry.type));
}

void ExtensionTable::add(std::string_view extension, std::string_view text) {
    Result<MediaType> mediaType = parseMediaType(text);
    if (!mediaType) return;
    // The prefix is tested on the text as written, which is case-sensitive; the parsed type is
    // lower-cased, so "TEXT/plain" skips this branch and is stored unchanged.
    if (text.starts_with("text/") && needsCharset(*mediaType)) {
        mediaType->params.insert_or_assign("charset", "utf-8");
        put(extension, formatMediaType(*mediaType));
        return;
    }
    put(extension, std::string(text));
}

void ExtensionTable::put(std::string_view extension, std::string value) {
    // Different spellings of one extension share a lower-cased key, so the last one put decides
    // what other casings find: ".HTML" added after ".html" is what ".Html" gets.
    lowerCase_.insert_or_assign(toLowerUnicode(extension), value);
    exact_.insert_or_assign(std::string(extension), std::move(value));
}

std::string_view ExtensionTable::lookup(std::string_view extension) const {
    auto find = [](const Map& map, std::string_view key) -> std::string_view {
        auto it = map.find(key);
        return it == map.end() ? std::string_view() : it->second;
    };
    if (auto it = exact_.find(extension); it != exact_.end()) return it->second;
    // Keys of at most 10 bytes fit the stack buffer; longer or non-ASCII keys go through
    // toLowerUnicode instead.
    if (extension.size() <= shortExtension && isAscii(extension)) {
        char lowered[shortExtension];
        std::transform(extension.begin(), extension.end(), lowered, [](char c) { return asciiLower(c); });
        return find(lowerCase_, {lowered, extension.size()});
    }
    return find(lowerCase_, toLowerUnicode(extension));
}

}  // namespace mime
