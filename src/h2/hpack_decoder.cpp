/*
 * Decodes HPACK header blocks one whole field representation at a time, so a block split across
 * frames is resumed by feeding the unconsumed tail again. feed() builds a fresh Cursor over the
 * tail for each representation, and readRepresentation picks the indexed, literal or size-update
 * reader from the first byte. Those readers share readInteger, locate and decode and report
 * through Step. Every field passes count(), which keeps listSize_ within headerListLimit, and
 * literals check each string's declared length against the room left before its bytes are awaited
 * or copied. Every failure goes through fail(), which keeps the first error and leaves the decoder
 * failed for all later feeds.
 */
#include "h2/hpack_decoder.h"

#include <utility>

#include "h2/huffman.h"

namespace h2 {

namespace {

constexpr size_t largestInteger = 0xffffffff;
// Continuation bytes carry 7 bits each; past this shift an integer has
// more bytes than any value up to largestInteger needs.
constexpr int lastShift = 28;

constexpr const char* tooLarge = "hpack: header list over 10485760 bytes";

// A Huffman code is 5 to 30 bits long and the padding under 8 bits, so `n`
// coded bytes hold at least this many symbols.
size_t fewestSymbols(size_t n) { return n == 0 ? 0 : (8 * n - 7 + 29) / 30; }

}  // namespace

// A read position over one representation's input; take() checks no bounds, so callers compare
// left() first, as locate does.
struct HpackDecoder::Cursor {
    std::string_view in;
    size_t pos = 0;

    bool empty() const { return pos == in.size(); }
    size_t left() const { return in.size() - pos; }
    uint8_t peek() const { return uint8_t(in[pos]); }
    uint8_t next() { return uint8_t(in[pos++]); }
    std::string_view take(size_t n) {
        pos += n;
        return in.substr(pos - n, n);
    }
};

// Each representation is read from a Cursor that starts at `used`, so `used` advances only past
// completed ones. A short integer or string leaves it at the start of the unfinished
// representation, which the caller feeds again. Short input is an error only when endOfBlock says
// nothing more is coming.
HpackDecoder::Status HpackDecoder::feed(std::string_view in, bool endOfBlock, size_t& used, std::vector<Field>& out) {
    used = 0;
    if (failed_) return Status::failed;
    while (used < in.size()) {
        Cursor cursor{in.substr(used)};
        switch (readRepresentation(cursor, out)) {
        case Step::done: used += cursor.pos; continue;
        case Step::failed: return Status::failed;
        case Step::shortInteger:
            if (!endOfBlock) return Status::needMore;
            fail("hpack: truncated integer");
            return Status::failed;
        case Step::shortString:
            if (!endOfBlock) return Status::needMore;
            fail("hpack: truncated string");
            return Status::failed;
        }
    }
    if (!endOfBlock) return Status::needMore;
    // The totals reset only once a whole block is done, so the list limit and the rule against a
    // size update after a field span every fragment of one block.
    listSize_ = 0;
    fieldInBlock_ = false;
    return Status::done;
}

// Patterns of the first byte: 1xxxxxxx is an indexed field; 01xxxxxx is a literal with incremental
// indexing and a 6-bit index; 001xxxxx is a size update with a 5-bit prefix; 0000 and 0001 are
// literals with a 4-bit index, so the 0x10 bit stays outside the index. The loop in feed ensures
// one byte is there to peek.
HpackDecoder::Step HpackDecoder::readRepresentation(Cursor& in, std::vector<Field>& out) {
    const uint8_t first = in.peek();
    if (first & 0x80) return readIndexed(in, out);
    if (first & 0x40) return readLiteral(in, 6, true, out);
    if (first & 0x20) return readSizeUpdate(in);
    // Without indexing (0000) and never indexed (0001) decode alike.
    return readLiteral(in, 4, false, out);
}

HpackDecoder::Step HpackDecoder::readIndexed(Cursor& in, std::vector<Field>& out) {
    size_t index = 0;
    if (const Step s = readInteger(in, 7, index); s != Step::done) return s;
    const Field* field = entry(index);
    if (!field) return Step::failed;
    if (const Step s = count(*field); s != Step::done) return s;
    // The field is copied out, so `out` keeps it whatever later adds evict.
    out.push_back(*field);
    return Step::done;
}

HpackDecoder::Step HpackDecoder::readLiteral(Cursor& in, int prefixBits, bool indexing, std::vector<Field>& out) {
    size_t nameIndex = 0;
    if (const Step s = readInteger(in, prefixBits, nameIndex); s != Step::done) return s;
    // Both strings are located, and their least sizes checked, before either
    // is decoded, so a representation still arriving costs no copy.
    const size_t left = headerListLimit - listSize_;
    // Less than 32 bytes left cannot hold another field, whatever its strings.
    if (left < entryOverhead) return fail(tooLarge);
    const size_t room = left - entryOverhead;  // for the name and the value
    Piece name, value;
    if (const Step s = locateName(in, nameIndex, room, name); s != Step::done) return s;
    if (const Step s = locate(in, room - name.least, value); s != Step::done) return s;
    Field field;
    // Decoding is bounded by actual sizes: the value may take only what the decoded name leaves of
    // the room.
    if (const Step s = decode(name, room, field.name); s != Step::done) return s;
    if (const Step s = decode(value, room - field.name.size(), field.value); s != Step::done) return s;
    if (const Step s = count(field); s != Step::done) return s;
    // The field enters the table only after count accepts it, so a refused field leaves the table
    // as it was. Its name is already copied out of any table entry, so eviction here is harmless.
    if (indexing) table_.add(field);
    out.push_back(std::move(field));
    return Step::done;
}

HpackDecoder::Step HpackDecoder::locateName(Cursor& in, size_t nameIndex, size_t room, Piece& name) {
    if (nameIndex == 0) return locate(in, room, name);
    const Field* field = entry(nameIndex);
    if (!field) return Step::failed;
    // A name given by index needs no decoding: it is its entry's plain bytes, and its own size is
    // its least.
    name = {field->name, false, field->name.size()};
    return Step::done;
}

HpackDecoder::Step HpackDecoder::readSizeUpdate(Cursor& in) {
    size_t size = 0;
    if (const Step s = readInteger(in, 5, size); s != Step::done) return s;
    // count sets fieldInBlock_, so a field anywhere earlier in this block, even in an earlier
    // fragment, rules out a size update.
    if (fieldInBlock_) return fail("hpack: table size update after a field");
    if (size > hpackTableSize) return fail("hpack: table size update above 4096");
    table_.resize(size);
    return Step::done;
}

// Example with a 5-bit prefix: bytes 1f 9a 0a give 31, then 31 + 26 = 57, then 57 + (10 << 7) =
// 1337. A value below the prefix maximum fits the first byte alone, and the flag bits above the
// prefix are masked off.
HpackDecoder::Step HpackDecoder::readInteger(Cursor& in, int prefixBits, size_t& value) {
    if (in.empty()) return Step::shortInteger;
    const size_t prefixMax = (size_t(1) << prefixBits) - 1;
    value = in.next() & prefixMax;
    if (value < prefixMax) return Step::done;
    for (int shift = 0;; shift += 7) {
        if (in.empty()) return Step::shortInteger;
        const uint8_t byte = in.next();
        value += size_t(byte & 0x7f) << shift;
        if (value > largestInteger) return fail("hpack: integer overflow");
        if (!(byte & 0x80)) return Step::done;
        // After the byte at shift 28, any further continuation byte is refused.
        if (shift == lastShift) return fail("hpack: integer overflow");
    }
}

HpackDecoder::Step HpackDecoder::locate(Cursor& in, size_t room, Piece& piece) {
    // An empty cursor here means the string's length integer is missing, hence shortInteger.
    if (in.empty()) return Step::shortInteger;
    piece.huffman = in.peek() & 0x80;
    size_t length = 0;
    if (const Step s = readInteger(in, 7, length); s != Step::done) return s;
    // For Huffman strings, 10 coded bytes hold at least (80 - 7 + 29) / 30 = 3 symbols. A length
    // is therefore refused only when even its shortest decoding cannot fit.
    piece.least = piece.huffman ? fewestSymbols(length) : length;
    if (piece.least > room) return fail(tooLarge);
    // The length has already passed the room check, so an oversized string fails at once rather
    // than being buffered.
    if (in.left() < length) return Step::shortString;
    piece.bytes = in.take(length);
    return Step::done;
}

HpackDecoder::Step HpackDecoder::decode(const Piece& piece, size_t room, std::string& out) {
    if (!piece.huffman) {
        if (piece.bytes.size() > room) return fail(tooLarge);
        out = piece.bytes;
        return Step::done;
    }
    // huffmanDecode stops at `room`, so a string decoding longer than its least still never passes
    // the list limit.
    switch (huffmanDecode(piece.bytes, room, out)) {
    case HuffmanResult::ok: return Step::done;
    case HuffmanResult::tooLong: return fail(tooLarge);
    case HuffmanResult::badPadding: return fail("hpack: bad Huffman padding");
    default: return fail("hpack: end-of-string symbol in a Huffman string");
    }
}

const Field* HpackDecoder::entry(size_t index) {
    const Field* field = table_.at(index);
    // at() gives null both for 0 and past the table; the text tells the two apart.
    if (!field) fail(index == 0 ? "hpack: index 0" : "hpack: index past the table");
    return field;
}

// Adds a field to the header list's size, failing past the limit.
HpackDecoder::Step HpackDecoder::count(const Field& field) {
    const size_t size = entrySize(field.name, field.value);
    // Comparing with the room left, rather than adding first, keeps the sum from overflowing, and
    // listSize_ never exceeds headerListLimit.
    if (size > headerListLimit - listSize_) return fail(tooLarge);
    listSize_ += size;
    fieldInBlock_ = true;
    return Step::done;
}

HpackDecoder::Step HpackDecoder::fail(const char* text) {
    // Only the first failure's text is kept.
    if (!failed_) error_ = peerFailure(text, compressionError);
    failed_ = true;
    return Step::failed;
}

}  // namespace h2
