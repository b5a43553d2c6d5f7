/*
 * Every read goes through bytes(), which on a short input marks the reader failed and drops what
 * is left, so later integers read as zero and later blocks as empty.
 */
#include "base/byte_reader.h"

std::span<const uint8_t> ByteReader::bytes(size_t n) {
    if (n > rest_.size()) {
        fail();
        return {};
    }
    std::span<const uint8_t> out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return out;
}

void ByteReader::expectEnd() {
    if (!rest_.empty()) fail();
}

void ByteReader::fail() {
    failed_ = true;
    rest_ = {};
}

uint32_t ByteReader::bigEndian(size_t n) {
    uint32_t value = 0;
    for (uint8_t b : bytes(n)) value = value << 8 | b;
    return value;
}

ByteReader ByteReader::prefixed(size_t lengthBytes) {
    const uint32_t length = bigEndian(lengthBytes);
    return ByteReader(bytes(length));
}
