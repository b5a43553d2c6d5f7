// Bytes read from a stream and not consumed yet. Consumed bytes make room
// for the next read; the buffer grows only when the pending bytes leave a
// read too little room, and never past the limit its owner states. It
// does no I/O itself (see buffered_read.h), so the sans-I/O cores can
// hold one.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace net {

// Frees an input buffer's storage, which starts on a page of its own (see
// InputBuffer::release).
struct PageFree {
    void operator()(char* p) const;
};

class InputBuffer {
public:
    struct Sizes {
        size_t initial;        // allocated at first
        size_t limit;          // reads never grow it past this
        size_t leastRead = 1;  // room a read gets at least, where the limit allows
    };

    explicit InputBuffer(Sizes sizes);

    std::string_view pending() const { return {data_.get() + pos_, end_ - pos_}; }
    // The same bytes, for a reader that changes them in place.
    std::span<char> pendingBytes() { return {data_.get() + pos_, end_ - pos_}; }
    void consume(size_t n) { pos_ += n; }

    // Where the next read goes, after the pending bytes: made by moving them
    // to the front or by growing. Empty only when they fill the limit.
    // Views of the pending bytes are no longer valid then.
    std::span<char> room();
    void filled(size_t n) { end_ += n; }
    // Whether the pending bytes fill the limit, so that no read has room.
    bool full() const { return end_ - pos_ >= limit_; }
    // Bytes handed in by the owner rather than read: kept whole, past the
    // limit if need be.
    void append(std::string_view bytes);

    // Whether the input has ended: nothing is read once it has.
    bool ended() const { return ended_; }
    void markEnded() { ended_ = true; }

    // Drops the pending bytes and forgets the end, for input from afresh.
    void clear() {
        pos_ = end_ = 0;
        ended_ = false;
    }
    // Back to `size` bytes, when the pending ones fit in them.
    void shrinkTo(size_t size);
    // Gives the memory of the storage back to the system when nothing is
    // pending, so that an owner who waits long holds none; it keeps the
    // storage, whose pages come back as the next bytes are written.
    void release();
    size_t capacity() const { return size_; }

private:
    void compact();
    void replace(size_t size);

    std::unique_ptr<char[], PageFree> data_;
    size_t size_ = 0;
    size_t pos_ = 0;
    size_t end_ = 0;
    size_t limit_;
    size_t leastRead_;
    bool ended_ = false;
};

}  // namespace net
