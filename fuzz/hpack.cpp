// Decodes arbitrary bytes as one header block, whole and in pieces (the
// first piece and the step chosen by the first two bytes). Both must end
// the same way, done with the same fields and table or failed with one of
// the decoder's texts, and never beyond the header list limit. Then fields
// made from the input, encoded in two blocks, must decode to themselves,
// leaving the decoder's table as the encoder's.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "h2/hpack_decoder.h"
#include "h2/hpack_encoder.h"
#include "split_input.h"

namespace {

using h2::Field;
using h2::HpackDecoder;
using Status = HpackDecoder::Status;

struct Outcome {
    Status status = Status::needMore;
    std::string error;
    std::vector<Field> fields;
    size_t tableSize = 0;
    bool operator==(const Outcome&) const = default;
};

bool knownFailure(std::string_view text) {
    for (const std::string_view known :
         {"hpack: truncated integer", "hpack: truncated string", "hpack: integer overflow", "hpack: index 0",
          "hpack: index past the table", "hpack: bad Huffman padding",
          "hpack: end-of-string symbol in a Huffman string", "hpack: table size update above 4096",
          "hpack: table size update after a field", "hpack: header list over 10485760 bytes"}) {
        if (text == known) return true;
    }
    return false;
}

Outcome decode(HpackDecoder& decoder, std::string_view block, size_t arrived, size_t step) {
    Outcome o;
    size_t pos = 0;
    for (;;) {
        const std::string_view in = block.substr(pos, arrived - pos);
        size_t used = 0;
        o.status = decoder.feed(in, arrived == block.size(), used, o.fields);
        if (used > in.size()) __builtin_trap();
        pos += used;
        if (o.status != Status::needMore) break;
        if (arrived == block.size()) __builtin_trap();
        arrived = std::min(block.size(), arrived + step);
    }
    if (o.status == Status::failed) {
        o.error = decoder.error().text;
        if (!knownFailure(o.error) || decoder.error().code != h2::compressionError) __builtin_trap();
    } else if (pos != block.size()) {
        __builtin_trap();
    }
    size_t listSize = 0;
    for (const Field& f : o.fields) listSize += h2::entrySize(f.name, f.value);
    if (listSize > HpackDecoder::headerListLimit) __builtin_trap();
    o.tableSize = decoder.table().size();
    return o;
}

Outcome decodeNew(std::string_view block, size_t first, size_t step) {
    HpackDecoder decoder;
    return decode(decoder, block, first, step);
}

// Fields from the input: a byte for the name's length (up to 15) and one for
// the value's, then the name and the value; the last field takes what is left.
std::vector<Field> fieldsOf(std::string_view input) {
    std::vector<Field> fields;
    while (input.size() >= 2) {
        const size_t nameSize = std::min<size_t>(uint8_t(input[0]) & 15, input.size() - 2);
        const size_t valueSize = std::min<size_t>(uint8_t(input[1]), input.size() - 2 - nameSize);
        fields.push_back({std::string(input.substr(2, nameSize)), std::string(input.substr(2 + nameSize, valueSize))});
        input.remove_prefix(2 + nameSize + valueSize);
    }
    return fields;
}

void roundTrip(std::string_view input) {
    const std::vector<Field> fields = fieldsOf(input);
    const std::span<const Field> all(fields);
    h2::HpackEncoder encoder;
    HpackDecoder decoder;
    for (const std::span<const Field> list : {all.first(fields.size() / 2), all.subspan(fields.size() / 2)}) {
        std::string block;
        encoder.encode(list, block);
        const Outcome o = decode(decoder, block, block.size(), 1);
        if (o.status != Status::done || !std::equal(o.fields.begin(), o.fields.end(), list.begin(), list.end()) ||
            o.tableSize != encoder.table().size()) {
            __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto in = splitInput(data, size);
    if (!in) return 0;
    if (!(decodeNew(in->input, in->input.size(), 1) == decodeNew(in->input, in->first, in->step))) __builtin_trap();
    roundTrip(in->input);
    return 0;
}
