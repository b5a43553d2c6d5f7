// The static Huffman code that HPACK strings may be sent in: encoding,
// its size in bytes, and decoding with the checks a decoder owes (padding
// of at most 7 one-bits, no end-of-string symbol inside a string). The code
// is canonical, so the table holds only each symbol's code length; the
// codes follow from the lengths.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace h2 {

// The bytes `text` takes Huffman-coded, padding included.
size_t huffmanSize(std::string_view text);

// Appends `text` Huffman-coded, padded with one-bits to a whole byte.
void huffmanEncode(std::string_view text, std::string& out);

enum class HuffmanResult { ok, tooLong, badPadding, endOfString };

// Appends the text that `coded` decodes to. Stops with tooLong as soon as
// more than `room` bytes would be appended, so a hostile string takes no
// more memory than the caller allows.
HuffmanResult huffmanDecode(std::string_view coded, size_t room, std::string& out);

}  // namespace h2
