#include "net/input_buffer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace net {

namespace {

// Storage of the common size that buffers gave back, kept per thread for
// the next buffer there: a connection that waits idle holds none, and one
// whose bytes arrive takes a block without the allocator.
constexpr size_t pooledSize = 4096;
// Enough for the connections that read at once on one thread; more go back
// to the allocator, so that a burst leaves next to nothing behind here.
constexpr size_t pooledCount = 16;

// Trivially destructible, so that a buffer given back while the thread's
// objects are destroyed still finds it; `closed` then sends blocks to the
// allocator.
struct SpareBlocks {
    std::array<char*, pooledCount> blocks;
    size_t count;
    bool closed;
};

thread_local SpareBlocks spares{};

// Hands the kept blocks back when the thread ends.
struct SpareRelease {
    ~SpareRelease() {
        while (spares.count > 0) delete[] spares.blocks[--spares.count];
        spares.closed = true;
    }
};

thread_local SpareRelease spareRelease;

std::unique_ptr<char[]> takeBlock(size_t size) {
    if (size == 0) return nullptr;
    if (size == pooledSize && spares.count > 0) return std::unique_ptr<char[]>(spares.blocks[--spares.count]);
    return std::make_unique_for_overwrite<char[]>(size);
}

void giveBlock(std::unique_ptr<char[]> block, size_t size) {
    if (!block || size != pooledSize || spares.closed || spares.count == pooledCount) return;
    (void)&spareRelease;  // registers the release at the thread's end
    spares.blocks[spares.count++] = block.release();
}

}  // namespace

InputBuffer::InputBuffer(Sizes sizes)
    : data_(takeBlock(sizes.initial)),
      size_(sizes.initial),
      initial_(sizes.initial),
      limit_(sizes.limit),
      leastRead_(sizes.leastRead) {}

InputBuffer::~InputBuffer() { giveBlock(std::move(data_), size_); }

void InputBuffer::compact() {
    if (pos_ == 0) return;
    std::memmove(data_.get(), data_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
}

// New storage of `size` bytes, with the pending bytes at its front.
void InputBuffer::replace(size_t size) {
    std::unique_ptr<char[]> fresh = takeBlock(size);
    if (end_ > pos_) std::memcpy(fresh.get(), data_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
    giveBlock(std::exchange(data_, std::move(fresh)), size_);
    size_ = size;
}

std::span<char> InputBuffer::room() {
    if (pos_ == end_) pos_ = end_ = 0;
    if (size_ == 0 && initial_ > 0) replace(initial_);
    const size_t held = end_ - pos_;
    if (size_ - end_ < leastRead_) {
        if (held + leastRead_ > size_ && size_ < limit_)
            replace(std::min(limit_, std::max(size_ * 2, held + leastRead_)));
        else if (pos_ > 0) compact();
    }
    return {data_.get() + end_, size_ - end_};
}

void InputBuffer::append(std::string_view bytes) {
    if (bytes.empty()) return;
    if (size_ - end_ < bytes.size()) {
        const size_t held = end_ - pos_;
        if (held + bytes.size() <= size_) compact();
        else replace(held + bytes.size());
    }
    std::memcpy(data_.get() + end_, bytes.data(), bytes.size());
    end_ += bytes.size();
}

void InputBuffer::shrinkTo(size_t size) {
    if (size_ <= size || end_ - pos_ > size) return;
    replace(size);
}

void InputBuffer::release() {
    if (pos_ != end_ || size_ == 0) return;
    giveBlock(std::move(data_), size_);
    data_.reset();
    size_ = pos_ = end_ = 0;
}

}  // namespace net
