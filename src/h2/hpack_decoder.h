// Decodes HPACK header blocks into header lists, keeping the dynamic table
// from block to block as the peer's encoder changes it.
//
// Our own decoder rather than a library's: the encoder already needs the
// static table, the Huffman code and the dynamic table, so decoding adds
// only the representations; every failure gets a name of its own; and the
// header list bound is checked from each string's declared length, before
// the bytes are awaited or memory is taken for them.
//
// A block may come whole or in pieces (HEADERS, then CONTINUATION
// fragments): feed() consumes whole field representations from the front
// of its input and leaves the rest, which the caller feeds again with the
// next piece. So the decoder keeps no partial field, and each feed does
// work only for the representations it completes, besides rereading the
// few bytes of an unfinished one's integers. The rest a caller holds is one
// unfinished representation whose declared lengths already fit the header
// list: at most the room left, or 30/8 of it for Huffman-coded strings.
//
// Bounds: the dynamic table holds at most 4096 bytes, and a table size
// update above that is refused; a header list counts each field as its
// name, its value and 32 bytes, and may reach 10485760 bytes, the limit
// announced in SETTINGS_MAX_HEADER_LIST_SIZE. Integers stop at 2^32 - 1.
//
// Failure texts, all peer failures carrying COMPRESSION_ERROR (9), after
// which the decoder stays failed, as the connection must end:
// - "hpack: truncated integer", "hpack: truncated string": the block ended
//   inside a representation;
// - "hpack: integer overflow": past 2^32 - 1, or too many bytes;
// - "hpack: index 0", "hpack: index past the table";
// - "hpack: bad Huffman padding": more than 7 bits, or not all ones;
// - "hpack: end-of-string symbol in a Huffman string";
// - "hpack: table size update above 4096";
// - "hpack: table size update after a field";
// - "hpack: header list over 10485760 bytes".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "h2/field.h"
#include "h2/hpack_table.h"

namespace h2 {

// The HTTP/2 error code that every decoding failure ends the connection with.
inline constexpr ProtocolCode compressionError{CodeSpace::http2, 0x9};

class HpackDecoder {
public:
    enum class Status { needMore, done, failed };

    static constexpr size_t headerListLimit = 10485760;

    // Consumes whole representations from the front of `in`, appending their
    // fields to `out`, and tells in `used` how many bytes. `endOfBlock` says
    // the header block ends after `in`.
    // - needMore: feed the unused rest again, followed by the next piece;
    // - done: the block ended after a whole representation; the next feed
    //   begins a new block;
    // - failed: see error().
    Status feed(std::string_view in, bool endOfBlock, size_t& used, std::vector<Field>& out);

    const Error& error() const { return error_; }
    const HpackTable& table() const { return table_; }

private:
    enum class Step { done, shortInteger, shortString, failed };
    struct Cursor;
    // A string located in the input, not yet decoded.
    struct Piece {
        std::string_view bytes;
        bool huffman = false;
        size_t least = 0;  // the fewest bytes it can decode to
    };

    Step readRepresentation(Cursor& in, std::vector<Field>& out);
    Step readIndexed(Cursor& in, std::vector<Field>& out);
    Step readLiteral(Cursor& in, int prefixBits, bool indexing, std::vector<Field>& out);
    Step readSizeUpdate(Cursor& in);
    Step readInteger(Cursor& in, int prefixBits, size_t& value);
    Step locate(Cursor& in, size_t room, Piece& piece);
    Step locateName(Cursor& in, size_t nameIndex, size_t room, Piece& name);
    Step decode(const Piece& piece, size_t room, std::string& out);
    const Field* entry(size_t index);
    Step count(const Field& field);
    Step fail(const char* text);

    HpackTable table_;
    size_t listSize_ = 0;  // of the block's fields so far
    bool fieldInBlock_ = false;
    Error error_;
    bool failed_ = false;
};

}  // namespace h2
