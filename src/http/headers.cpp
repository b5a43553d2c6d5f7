#include "http/headers.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace http {

namespace {

constexpr auto tokenTable = [] {
    std::array<bool, 256> t{};
    for (int c = 0x21; c < 0x7f; ++c) t[c] = true;
    for (unsigned char c : std::string_view("()<>@,;:\\\"/[]?={} \t")) t[c] = false;
    return t;
}();

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

}  // namespace

bool isTokenChar(unsigned char c) { return tokenTable[c]; }

bool isToken(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(c); });
}

void canonicalizeHeaderKey(std::string& name) {
    if (!isToken(name)) return;
    bool upper = true;
    for (char& c : name) {
        if (upper && c >= 'a' && c <= 'z') c = char(c - 32);
        else if (!upper && c >= 'A' && c <= 'Z') c = char(c + 32);
        upper = c == '-';
    }
}

std::string canonicalHeaderKey(std::string_view name) {
    std::string s(name);
    canonicalizeHeaderKey(s);
    return s;
}

bool hasToken(std::string_view value, std::string_view token) {
    auto isSep = [](char c) { return c == ' ' || c == ',' || c == '\t'; };
    for (size_t i = 0; i + token.size() <= value.size(); ++i) {
        if (i > 0 && !isSep(value[i - 1])) continue;
        size_t end = i + token.size();
        if (end < value.size() && !isSep(value[end])) continue;
        if (std::equal(token.begin(), token.end(), value.begin() + i,
                       [](char a, char b) { return lower(a) == lower(b); }))
            return true;
    }
    return false;
}

bool parseContentLength(std::string_view s, int64_t& out) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        const bool negative = s[0] == '-';
        s.remove_prefix(1);
        if (negative && s.find_first_not_of('0') != std::string_view::npos) return false;
    }
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

void HeaderMap::add(std::string_view name, std::string_view value) {
    if (size_ == fields_.size()) fields_.emplace_back();
    Field& f = fields_[size_++];
    f.name.assign(name);
    f.value.assign(value);
}

void HeaderMap::set(std::string_view name, std::string_view value) {
    if (std::string* v = find(name)) {
        v->assign(value);
        // Drop the later values; the first keeps its place.
        auto first = std::find_if(fields_.begin(), fields_.begin() + size_,
                                  [&](const Field& f) { return f.name == name; });
        auto keep = std::stable_partition(first + 1, fields_.begin() + size_,
                                          [&](const Field& f) { return f.name != name; });
        size_ = size_t(keep - fields_.begin());
        return;
    }
    add(name, value);
}

void HeaderMap::remove(std::string_view name) {
    auto keep = std::stable_partition(fields_.begin(), fields_.begin() + size_,
                                      [&](const Field& f) { return f.name != name; });
    size_ = size_t(keep - fields_.begin());
}

size_t HeaderMap::count(std::string_view name) const {
    auto f = fields();
    return size_t(std::count_if(f.begin(), f.end(), [&](const Field& x) { return x.name == name; }));
}

const std::string* HeaderMap::find(std::string_view name) const {
    for (const Field& f : fields())
        if (f.name == name) return &f.value;
    return nullptr;
}

std::string* HeaderMap::find(std::string_view name) {
    for (Field& f : fields())
        if (f.name == name) return &f.value;
    return nullptr;
}

std::string_view HeaderMap::get(std::string_view name) const {
    const std::string* v = find(name);
    return v ? std::string_view(*v) : std::string_view();
}

}  // namespace http
