/*
 * Stores header fields in one arena string of length-prefixed records, with index_ holding each
 * record's offset in field order. append writes a record and canonicalizes its name in place;
 * field decodes a record back into two views. Lookups scan index_ and compare each decoded name
 * exactly with the one given, so callers pass canonical names. set and remove change only index_;
 * replaced and removed records stay in text_ until clear or release.
 */
#include "http/headers.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "http/lex.h"

namespace http {

namespace {

// A length is one byte below 128, else two or more (7 bits each, low first).
void putLength(std::string& out, size_t n) {
    // Seven bits per byte, low group first, high bit marking that more follow: 300 is written 0xAC
    // 0x02.
    while (n >= 0x80) {
        out.push_back(char(0x80 | (n & 0x7f)));
        n >>= 7;
    }
    out.push_back(char(n));
}

std::string_view takePiece(std::string_view text, size_t& at) {
    size_t n = 0;
    // Decodes what putLength wrote; `at` must point at a length that append produced.
    for (int shift = 0;; shift += 7) {
        const auto b = static_cast<unsigned char>(text[at++]);
        n |= size_t(b & 0x7f) << shift;
        if (b < 0x80) break;
    }
    std::string_view piece = text.substr(at, n);
    at += n;
    return piece;
}

// Matches putLength's byte count: 127 takes 1 byte, 128 takes 2.
size_t lengthSize(size_t n) {
    size_t bytes = 1;
    while (n >= 0x80) {
        n >>= 7;
        ++bytes;
    }
    return bytes;
}

void canonicalize(char* name, size_t size) {
    // A name with a non-token byte is stored exactly as given.
    if (!isToken({name, size})) return;
    bool upper = true;
    for (size_t i = 0; i < size; ++i) {
        char& c = name[i];
        c = upper ? asciiUpper(c) : asciiLower(c);
        // Each letter after a '-' is raised: "x-forwarded-for" becomes "X-Forwarded-For".
        upper = c == '-';
    }
}

}  // namespace

void canonicalizeHeaderKey(std::string& name) { canonicalize(name.data(), name.size()); }

std::string canonicalHeaderKey(std::string_view name) {
    std::string s(name);
    canonicalizeHeaderKey(s);
    return s;
}

bool hasToken(std::string_view value, std::string_view token) {
    auto isSep = [](char c) { return c == ' ' || c == ',' || c == '\t'; };
    // A match must start at the beginning or after a separator and end at the end or before one,
    // so "Upgrade" is not found in "Upgraded".
    for (size_t i = 0; i + token.size() <= value.size(); ++i) {
        if (i > 0 && !isSep(value[i - 1])) continue;
        size_t end = i + token.size();
        if (end < value.size() && !isSep(value[end])) continue;
        if (equalsIgnoringCase(token, value.substr(i, token.size()))) return true;
    }
    return false;
}

bool parseContentLength(std::string_view s, int64_t& out) {
    // A '-' is accepted only before all zeros, so "-0" reads as 0; a lone sign leaves nothing and
    // fails below.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        const bool negative = s[0] == '-';
        s.remove_prefix(1);
        if (negative && s.find_first_not_of('0') != std::string_view::npos) return false;
    }
    if (s.empty() || !std::all_of(s.begin(), s.end(), isDigit)) return false;
    // from_chars reports overflow past 64 bits as an error, so the result is false.
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Appends one record. `name` and `value` may be views into this map.
uint32_t HeaderMap::append(std::string_view name, std::string_view value) {
    const size_t at = text_.size();
    const size_t need = lengthSize(name.size()) + name.size() + lengthSize(value.size()) + value.size();
    // Offsets are kept as uint32, so the arena may not pass that size.
    if (at + need > UINT32_MAX) throw std::length_error("header fields too large");
    // Reallocating text_ in place could free bytes that `name` or `value` still view. Copying into
    // new storage and swapping keeps the old buffer alive in `grown` until the appends finish.
    if (text_.capacity() - at < need) {
        // Grow into new storage while the views still point at the old.
        std::string grown;
        grown.reserve(std::max(text_.capacity() * 2, at + need));
        grown.append(text_);
        text_.swap(grown);
        putLength(text_, name.size());
        text_.append(name);
        putLength(text_, value.size());
        text_.append(value);
    } else {
        putLength(text_, name.size());
        text_.append(name);
        putLength(text_, value.size());
        text_.append(value);
    }
    // The name starts after its length bytes; only this record's name is rewritten.
    canonicalize(text_.data() + at + lengthSize(name.size()), name.size());
    return uint32_t(at);
}

HeaderMap::Field HeaderMap::field(size_t i) const {
    size_t at = index_[i];
    Field f;
    f.name = takePiece(text_, at);
    f.value = takePiece(text_, at);
    return f;
}

void HeaderMap::add(std::string_view name, std::string_view value) { index_.push_back(append(name, value)); }

void HeaderMap::set(std::string_view name, std::string_view value) {
    // The new record holds the name canonical; look the field up by that.
    const uint32_t at = append(name, value);
    size_t p = at;
    const std::string_view canonical = takePiece(text_, p);
    const size_t first = indexOf(canonical);
    if (first == npos) {
        index_.push_back(at);
        return;
    }
    // The first entry now points at the new record, keeping its position in field order.
    index_[first] = at;
    // Drop the later values; the first keeps its place.
    auto later = std::remove_if(index_.begin() + ptrdiff_t(first) + 1, index_.end(), [&](uint32_t q) {
        size_t r = q;
        return takePiece(text_, r) == canonical;
    });
    index_.erase(later, index_.end());
}

void HeaderMap::remove(std::string_view name) {
    auto kept = std::remove_if(index_.begin(), index_.end(), [&](uint32_t at) {
        size_t p = at;
        // Exact match, so only a canonical name removes anything.
        return takePiece(text_, p) == name;
    });
    index_.erase(kept, index_.end());
}

void HeaderMap::clear() {
    text_.clear();
    index_.clear();
}

void HeaderMap::release() {
    // Swapping with empty containers frees their capacity, unlike clear.
    std::string().swap(text_);
    std::vector<uint32_t>().swap(index_);
}

size_t HeaderMap::indexOf(std::string_view name) const {
    for (size_t i = 0; i < index_.size(); ++i) {
        size_t p = index_[i];
        if (takePiece(text_, p) == name) return i;
    }
    return npos;
}

size_t HeaderMap::count(std::string_view name) const {
    return size_t(std::count_if(index_.begin(), index_.end(), [&](uint32_t at) {
        size_t p = at;
        return takePiece(text_, p) == name;
    }));
}

std::string_view HeaderMap::get(std::string_view name) const {
    const size_t i = indexOf(name);
    // An absent field yields an empty view.
    return i == npos ? std::string_view() : field(i).value;
}

}  // namespace http
