// What the session needs of HPACK (RFC 7541): an encoder and a decoder of
// whole header blocks, each keeping its dynamic table across the blocks of
// one connection. The session owns one of each and knows nothing of their
// representations.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace h2 {

struct HeaderField {
    std::string name;
    std::string value;
};

class HeaderEncoder {
public:
    virtual ~HeaderEncoder() = default;
    // Appends the block for `fields`, in their order, to `block`.
    virtual void encode(std::span<const HeaderField> fields, std::string& block) = 0;
};

class HeaderDecoder {
public:
    virtual ~HeaderDecoder() = default;
    // Decodes a whole block into `fields`. The list's size, counted as
    // RFC 7541 section 4.1 counts a table entry (name, value and 32 bytes
    // each), must stay within `listLimit`; the decoder stops there rather
    // than hold more. A failure carries its RFC 7540 error code
    // (COMPRESSION_ERROR for a block that cannot be decoded), and ends the
    // connection, since the tables no longer agree.
    virtual Result<void> decode(std::string_view block, size_t listLimit, std::vector<HeaderField>& fields) = 0;
};

}  // namespace h2
