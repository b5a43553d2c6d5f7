// The one writer for binary wire formats, beside ByteReader: big-endian
// integers of 1 to 4 bytes, raw bytes, and blocks behind a 1-, 2- or 3-byte
// length that is filled in when the block closes.
//
// It appends to a caller's std::string or std::vector<uint8_t>. Bytes put
// into that buffer directly while a block is open (a cipher sealing in
// place) count toward the block.
//
// Lengths are checked, never cut: a block longer than its prefix can say,
// or a 24-bit integer over 0xffffff, fails the writer for good. Everything
// it wrote is then taken back out of the buffer and later writes are
// ignored, so a caller writes a whole message and checks failed() once, and
// never sends half of one.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

template <class Buffer>
concept ByteBuffer = sizeof(typename Buffer::value_type) == 1 && requires(Buffer& b, const uint8_t* p, size_t n) {
    b.insert(b.end(), p, p + n);
    b.resize(n);
    { b.size() } -> std::same_as<size_t>;
};

template <ByteBuffer Buffer>
class ByteWriter {
public:
    explicit ByteWriter(Buffer& out) : out_(out), start_(out.size()) {}

    void u8(uint8_t v) { bigEndian(v, 1); }
    void u16(uint16_t v) { bigEndian(v, 2); }
    void u24(uint32_t v) {
        if (v > kMaxU24) return fail();
        bigEndian(v, 3);
    }
    void u32(uint32_t v) { bigEndian(v, 4); }
    void bytes(std::span<const uint8_t> b) { append(b.data(), b.size()); }
    void bytes(std::string_view b) { append(b.data(), b.size()); }

    // Calls write(), then fills in the length of what it wrote.
    template <std::invocable F>
    void block8(F&& write) {
        block(1, write);
    }
    template <std::invocable F>
    void block16(F&& write) {
        block(2, write);
    }
    template <std::invocable F>
    void block24(F&& write) {
        block(3, write);
    }

    bool failed() const { return failed_; }

private:
    static constexpr uint32_t kMaxU24 = 0xffffff;

    void append(const void* data, size_t n) {
        if (failed_) return;
        const auto* from = static_cast<const uint8_t*>(data);
        out_.insert(out_.end(), from, from + n);
    }

    void bigEndian(uint32_t v, size_t n) {
        uint8_t field[4];
        for (size_t i = n; i-- > 0; v >>= 8) field[i] = uint8_t(v);
        append(field, n);
    }

    void fail() {
        if (!failed_) out_.resize(start_);
        failed_ = true;
    }

    template <class F>
    void block(size_t lengthBytes, F& write) {
        const size_t at = out_.size();
        bigEndian(0, lengthBytes);
        write();
        if (failed_) return;
        size_t length = out_.size() - at - lengthBytes;
        if (length >> (8 * lengthBytes) != 0) return fail();
        for (size_t i = lengthBytes; i-- > 0; length >>= 8) out_[at + i] = typename Buffer::value_type(length);
    }

    Buffer& out_;
    const size_t start_;
    bool failed_ = false;
};
