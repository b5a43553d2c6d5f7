/*
 * Encodes each field of a list in order, choosing by HpackTable::find between a fully indexed form
 * and a literal with incremental indexing. The integer and string writers produce the prefix
 * integers and length-prefixed strings that HpackDecoder reads back. Every literal is also added
 * to the encoder's own table, matching the add a decoder makes for that form, so both tables
 * change alike.
 */
#include "h2/hpack_encoder.h"

#include "h2/huffman.h"

namespace h2 {

namespace {

constexpr uint8_t indexedFlag = 0x80;
constexpr uint8_t incrementalFlag = 0x40;
constexpr uint8_t huffmanFlag = 0x80;

}  // namespace

void writeHpackInteger(size_t value, int prefixBits, uint8_t flags, std::string& out) {
    const size_t prefixMax = (size_t(1) << prefixBits) - 1;
    if (value < prefixMax) {
        out.push_back(char(flags | value));
        return;
    }
    out.push_back(char(flags | prefixMax));
    // Example: 1337 with a 5-bit prefix writes 31, then 0x9a (26 with the continuation bit) for
    // the remaining 1306, then 10.
    for (value -= prefixMax; value >= 0x80; value >>= 7) out.push_back(char(0x80 | (value & 0x7f)));
    out.push_back(char(value));
}

void writeHpackString(std::string_view text, std::string& out) {
    const size_t coded = huffmanSize(text);
    // Plain bytes win a tie.
    if (coded < text.size()) {
        writeHpackInteger(coded, 7, huffmanFlag, out);
        huffmanEncode(text, out);
    } else {
        writeHpackInteger(text.size(), 7, 0, out);
        out += text;
    }
}

void HpackEncoder::encode(std::span<const Field> fields, std::string& out) {
    for (const Field& field : fields) encodeField(field, out);
}

void HpackEncoder::encodeField(const Field& field, std::string& out) {
    const HpackTable::Match match = table_.find(field.name, field.value);
    if (match.valueToo) {
        writeHpackInteger(match.index, 7, indexedFlag, out);
        return;
    }
    writeHpackInteger(match.index, 6, incrementalFlag, out);
    if (match.index == 0) writeHpackString(field.name, out);
    writeHpackString(field.value, out);
    table_.add(field);
}

}  // namespace h2
