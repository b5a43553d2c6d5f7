/*
 * Maps HPACK indexes onto a 61-field static table followed by a deque of dynamic entries, newest
 * first, and keeps their summed sizes in size_. at() and find() number both tables as one sequence
 * from 1. add() and resize() keep size_ within capacity_ by evicting from the back, the oldest
 * end.
 */
#include "h2/hpack_table.h"

#include <array>
#include <utility>

namespace h2 {

namespace {

const std::array<Field, HpackTable::staticCount>& staticTable() {
    // Built on first call and kept from then on; its order fixes indexes 1 to 61.
    static const std::array<Field, HpackTable::staticCount> table = {{
        {":authority", ""},
        {":method", "GET"},
        {":method", "POST"},
        {":path", "/"},
        {":path", "/index.html"},
        {":scheme", "http"},
        {":scheme", "https"},
        {":status", "200"},
        {":status", "204"},
        {":status", "206"},
        {":status", "304"},
        {":status", "400"},
        {":status", "404"},
        {":status", "500"},
        {"accept-charset", ""},
        {"accept-encoding", "gzip, deflate"},
        {"accept-language", ""},
        {"accept-ranges", ""},
        {"accept", ""},
        {"access-control-allow-origin", ""},
        {"age", ""},
        {"allow", ""},
        {"authorization", ""},
        {"cache-control", ""},
        {"content-disposition", ""},
        {"content-encoding", ""},
        {"content-language", ""},
        {"content-length", ""},
        {"content-location", ""},
        {"content-range", ""},
        {"content-type", ""},
        {"cookie", ""},
        {"date", ""},
        {"etag", ""},
        {"expect", ""},
        {"expires", ""},
        {"from", ""},
        {"host", ""},
        {"if-match", ""},
        {"if-modified-since", ""},
        {"if-none-match", ""},
        {"if-range", ""},
        {"if-unmodified-since", ""},
        {"last-modified", ""},
        {"link", ""},
        {"location", ""},
        {"max-forwards", ""},
        {"proxy-authenticate", ""},
        {"proxy-authorization", ""},
        {"range", ""},
        {"referer", ""},
        {"refresh", ""},
        {"retry-after", ""},
        {"server", ""},
        {"set-cookie", ""},
        {"strict-transport-security", ""},
        {"transfer-encoding", ""},
        {"user-agent", ""},
        {"vary", ""},
        {"via", ""},
        {"www-authenticate", ""},
    }};
    return table;
}

}  // namespace

const Field* HpackTable::at(size_t index) const {
    if (index == 0) return nullptr;
    if (index <= staticCount) return &staticTable()[index - 1];
    // Index 62 is the newest dynamic entry, since entries are pushed at the front.
    const size_t dynamicIndex = index - staticCount - 1;
    return dynamicIndex < entries_.size() ? &entries_[dynamicIndex] : nullptr;
}

HpackTable::Match HpackTable::find(std::string_view name, std::string_view value) const {
    Match match;
    size_t index = 0;
    auto look = [&](const Field& field) {
        ++index;
        if (field.name != name) return false;
        // An exact match ends the search at once, while a name-only match keeps just the first,
        // lowest index. Example: ":method" with "POST" meets the name alone at 2, then the exact
        // entry at 3, giving {3, true}; with "PUT" the result is {2, false}.
        if (field.value == value) match = {index, true};
        else if (match.index == 0) match.index = index;
        return match.valueToo;
    };
    for (const Field& field : staticTable()) {
        if (look(field)) return match;
    }
    for (const Field& field : entries_) {
        if (look(field)) return match;
    }
    return match;
}

void HpackTable::add(Field field) {
    const size_t size = entrySize(field.name, field.value);
    // The oversized entry is dropped after emptying the table, so encoder and decoder end up
    // alike.
    if (size > capacity_) {
        evictDownTo(0);
        return;
    }
    // Room is made before the push: with capacity 4096, 4000 used and a 200-byte entry, oldest
    // entries go until at most 3896 remain.
    evictDownTo(capacity_ - size);
    entries_.push_front(std::move(field));
    size_ += size;
}

void HpackTable::resize(size_t capacity) {
    capacity_ = capacity;
    evictDownTo(capacity);
}

void HpackTable::evictDownTo(size_t limit) {
    while (size_ > limit) {
        // size_ equals the sum of the entries' sizes, so the deque is never empty while size_
        // exceeds the limit.
        size_ -= entrySize(entries_.back().name, entries_.back().value);
        entries_.pop_back();
    }
}

}  // namespace h2
