// The one bounds-checked reader for binary wire formats (TLS records and
// handshake messages, SOCKS5, HTTP/2 frames): big-endian integers of 1 to 4
// bytes, fixed-length blocks, and blocks behind a 1-, 2- or 3-byte length.
//
// A read that runs past the end does not throw: it returns zeros or an empty
// block and leaves the reader failed for good, with no bytes left. So a
// parser reads a whole structure in wire order and checks failed() once. A
// length-prefixed block is handed to a callback and must be used up exactly;
// a block that is not, or that fails inside, fails its parent.
//
// It knows nothing of what the fields mean, and it never copies: the blocks
// it hands out point into the input, which must outlive them.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

class ByteReader {
public:
    explicit ByteReader(std::span<const uint8_t> bytes) : rest_(bytes) {}
    explicit ByteReader(std::string_view bytes) : rest_(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) {}

    uint8_t u8() { return uint8_t(bigEndian(1)); }
    uint16_t u16() { return uint16_t(bigEndian(2)); }
    uint32_t u24() { return bigEndian(3); }
    uint32_t u32() { return bigEndian(4); }
    // The next n bytes, or an empty block when fewer are left.
    std::span<const uint8_t> bytes(size_t n);
    // Everything left.
    std::span<const uint8_t> rest() { return bytes(rest_.size()); }

    // Reads the length, then calls read(ByteReader&) on a reader of just that
    // many bytes, which it must use up. `read` is not called when the block
    // is not all there.
    template <std::invocable<ByteReader&> F>
    void block8(F&& read) {
        block(1, read);
    }
    template <std::invocable<ByteReader&> F>
    void block16(F&& read) {
        block(2, read);
    }
    template <std::invocable<ByteReader&> F>
    void block24(F&& read) {
        block(3, read);
    }

    // Fails the reader if any bytes are left.
    void expectEnd();
    // Fails the reader for a value the caller refuses; inside a block, this
    // fails the blocks around it too.
    void fail();

    bool failed() const { return failed_; }
    bool empty() const { return rest_.empty(); }
    size_t remaining() const { return rest_.size(); }
    // Everything was read and nothing failed.
    bool done() const { return !failed_ && rest_.empty(); }

private:
    uint32_t bigEndian(size_t n);
    ByteReader prefixed(size_t lengthBytes);

    template <class F>
    void block(size_t lengthBytes, F& read) {
        ByteReader inner = prefixed(lengthBytes);
        if (failed_) return;
        read(inner);
        inner.expectEnd();
        if (inner.failed_) fail();
    }

    std::span<const uint8_t> rest_;
    bool failed_ = false;
};
