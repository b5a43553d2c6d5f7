// The two tables that HPACK indexes share: the static table of 61 fields,
// then the dynamic table, newest entry first. An entry's size is its name,
// its value and 32 bytes; adding one evicts the oldest entries until it
// fits, and an entry larger than the whole table empties the table and is
// not kept.
#pragma once

#include <cstddef>
#include <deque>
#include <string_view>

#include "h2/field.h"

namespace h2 {

// The table size this side keeps, for encoding and decoding alike.
inline constexpr size_t hpackTableSize = 4096;

// The bytes an entry, or a field of a header list, counts for: its name,
// its value and this overhead.
inline constexpr size_t entryOverhead = 32;
inline size_t entrySize(std::string_view name, std::string_view value) {
    return name.size() + value.size() + entryOverhead;
}

class HpackTable {
public:
    static constexpr size_t staticCount = 61;

    explicit HpackTable(size_t capacity = hpackTableSize) : capacity_(capacity) {}

    // Index 1 to staticCount is the static table, the rest the dynamic
    // table; nullptr for 0 and past the end.
    const Field* at(size_t index) const;
    // The lowest index of a field with this name and value, or else of one
    // with this name; 0 when there is none.
    struct Match {
        size_t index = 0;
        bool valueToo = false;
    };
    Match find(std::string_view name, std::string_view value) const;

    void add(Field field);
    // Evicts entries until the dynamic table fits `capacity`, which from
    // then on bounds it.
    void resize(size_t capacity);

    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    size_t dynamicCount() const { return entries_.size(); }

private:
    void evictDownTo(size_t limit);

    std::deque<Field> entries_;  // newest first
    size_t size_ = 0;
    size_t capacity_;
};

}  // namespace h2
