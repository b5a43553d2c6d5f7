/*
 * Writes header fields as "name: value" lines ending in CRLF, either one field at a time or a
 * whole map sorted by name. Sorting works on copies of the map's name and value views, collected
 * in a fixed array for up to 32 fields and in a vector beyond that, so a small reply sorts without
 * allocating.
 */
#include "http/field_writer.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "http/lex.h"

namespace http {

void appendField(std::string& out, std::string_view name, std::string_view value) {
    // Trimmed before CR and LF become blanks, so a value ending in CRLF leaves no trailing blanks.
    value = trimSpace(value);
    out += name;
    out += ": ";
    for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    out += "\r\n";
}

void appendSortedFields(std::string& out, const HeaderMap& fields) {
    // A reply's few fields are sorted without touching the heap.
    std::array<HeaderMap::Field, 32> small;
    std::vector<HeaderMap::Field> large;
    // Sized to the field count, so at most 32 fields use the array.
    std::span<HeaderMap::Field> order(small.data(), std::min(fields.size(), small.size()));
    if (fields.size() > small.size()) {
        large.resize(fields.size());
        order = large;
    }
    std::copy(fields.fields().begin(), fields.fields().end(), order.begin());
    // string_view comparison orders names byte by byte, so "Content-Type" sorts before "Date".
    auto byName = [](const HeaderMap::Field& a, const HeaderMap::Field& b) { return a.name < b.name; };
    // Only a vector-backed span can hold more than 32 fields.
    if (order.size() > small.size()) {
        std::stable_sort(order.begin(), order.end(), byName);
    } else {
        // Insertion sort: stable, and unlike stable_sort it asks for no buffer.
        for (size_t i = 1; i < order.size(); ++i)
            for (size_t j = i; j > 0 && byName(order[j], order[j - 1]); --j) std::swap(order[j], order[j - 1]);
    }
    for (const auto& f : order) appendField(out, f.name, f.value);
}

}  // namespace http
