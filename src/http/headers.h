// Header fields keyed by canonical name, each value kept in the order added.
// The storage is kept across clear() so that a connection reusing one map
// does not allocate once its strings have grown to size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace http {

bool isTokenChar(unsigned char c);
bool isToken(std::string_view s);

// "content-length" -> "Content-Length"; a name with a non-token byte is
// returned unchanged.
std::string canonicalHeaderKey(std::string_view name);
void canonicalizeHeaderKey(std::string& name);

// True when a comma/blank/tab separated value holds `token`, compared
// without regard to ASCII case ("Connection: keep-alive, Upgrade").
bool hasToken(std::string_view value, std::string_view token);

// A "Content-Length" value: a signed decimal number within 64 bits that is
// not negative ("+5" and "-0" included).
bool parseContentLength(std::string_view value, int64_t& out);

class HeaderMap {
public:
    struct Field {
        std::string name;
        std::string value;
    };

    // `name` must already be canonical.
    void add(std::string_view name, std::string_view value);
    // Replaces every value of `name` with one.
    void set(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    void clear() { size_ = 0; }

    bool has(std::string_view name) const { return find(name) != nullptr; }
    size_t count(std::string_view name) const;
    // The first value, or nullptr when the field is absent.
    const std::string* find(std::string_view name) const;
    std::string* find(std::string_view name);
    // The first value, or "" when the field is absent.
    std::string_view get(std::string_view name) const;

    std::span<Field> fields() { return {fields_.data(), size_}; }
    std::span<const Field> fields() const { return {fields_.data(), size_}; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    std::vector<Field> fields_;
    size_t size_ = 0;
};

}  // namespace http
