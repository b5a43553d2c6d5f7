// Header fields keyed by canonical name, each value kept in the order added.
//
// Every name and value lives in one byte arena per map; a field costs its
// bytes, one or two length bytes each and a 4-byte index entry, so a head of
// many small fields costs little more than its size. Views handed out stay
// valid until the map is next changed. Storage is kept across clear() so
// that a connection reusing a map does not allocate once it has grown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace http {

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
        std::string_view name;
        std::string_view value;
    };

    class Fields {
    public:
        class iterator {
        public:
            using value_type = Field;
            using difference_type = std::ptrdiff_t;
            using iterator_category = std::forward_iterator_tag;
            using reference = Field;
            using pointer = void;

            iterator() = default;
            iterator(const HeaderMap* map, size_t i) : map_(map), i_(i) {}
            Field operator*() const { return map_->field(i_); }
            iterator& operator++() {
                ++i_;
                return *this;
            }
            iterator operator++(int) {
                iterator t = *this;
                ++i_;
                return t;
            }
            bool operator==(const iterator& o) const { return i_ == o.i_; }

        private:
            const HeaderMap* map_ = nullptr;
            size_t i_ = 0;
        };

        explicit Fields(const HeaderMap* map) : map_(map) {}
        iterator begin() const { return {map_, 0}; }
        iterator end() const { return {map_, map_->size()}; }

    private:
        const HeaderMap* map_;
    };

    // The name is made canonical; lookups take canonical names.
    void add(std::string_view name, std::string_view value);
    // Replaces every value of `name` with one, in the place of the first;
    // like add, it makes the name canonical.
    void set(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    // Empties the map, keeping its storage.
    void clear();
    // Empties the map and gives its storage back.
    void release();

    bool has(std::string_view name) const { return indexOf(name) != npos; }
    size_t count(std::string_view name) const;
    // The first value, or "" when the field is absent.
    std::string_view get(std::string_view name) const;

    Field field(size_t i) const;
    Fields fields() const { return Fields(this); }
    size_t size() const { return index_.size(); }
    bool empty() const { return index_.empty(); }
    // Bytes held, storage included.
    size_t footprint() const { return text_.capacity() + index_.capacity() * sizeof(uint32_t); }

private:
    static constexpr size_t npos = size_t(-1);

    size_t indexOf(std::string_view name) const;
    uint32_t append(std::string_view name, std::string_view value);

    std::string text_;             // per field: length, name, length, value
    std::vector<uint32_t> index_;  // where each field starts in text_
};

}  // namespace http
