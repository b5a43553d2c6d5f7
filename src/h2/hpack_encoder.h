// Encodes header lists into HPACK header blocks with one fixed rule: a
// field that a table holds with the same name and value goes out as its
// index; any other field goes out as a literal with incremental indexing,
// its name as an index when a table holds the name, and enters the dynamic
// table (where an entry larger than the table empties it instead). Each
// string is Huffman-coded only when that is shorter than its plain bytes.
//
// The dynamic table stays at its starting size: the encoder never sends a
// table size update, so it relies on the peer decoding with a table at least
// that large, as every decoder starts with 4096 bytes. It never uses the
// "without indexing" or "never indexed" forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "h2/field.h"
#include "h2/hpack_table.h"

namespace h2 {

class HpackEncoder {
public:
    // Only tests replaying other encoders' examples choose another size.
    explicit HpackEncoder(size_t tableSize = hpackTableSize) : table_(tableSize) {}

    // Appends the header block of `fields`, in their order, to `out`.
    void encode(std::span<const Field> fields, std::string& out);

    const HpackTable& table() const { return table_; }

private:
    void encodeField(const Field& field, std::string& out);

    HpackTable table_;
};

// Appends `value` as an HPACK integer whose first byte has `prefixBits` low
// bits for it and carries `flags` in the others.
void writeHpackInteger(size_t value, int prefixBits, uint8_t flags, std::string& out);

// Appends `text` as an HPACK string, Huffman-coded when that is shorter.
void writeHpackString(std::string_view text, std::string& out);

}  // namespace h2
