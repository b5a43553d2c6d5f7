/*
 * Keeps a stream's unread bytes in one page-aligned block between pos_ and end_. room() and
 * append() make space by compacting first, and reallocate only when the pending bytes would not
 * fit. release() drops the block's pages while nothing is pending.
 */
#include "net/input_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace net {

namespace {

constexpr size_t pageSize = 4096;

using Storage = std::unique_ptr<char[], PageFree>;

Storage allocate(size_t size) {
    // A zero initial size leaves no storage; room() or append() then allocate the first block
    // through replace.
    if (size == 0) return nullptr;
    return Storage(static_cast<char*>(::operator new[](size, std::align_val_t(pageSize))));
}

}  // namespace

void PageFree::operator()(char* p) const { ::operator delete[](p, std::align_val_t(pageSize)); }

InputBuffer::InputBuffer(Sizes sizes)
    : data_(allocate(sizes.initial)), size_(sizes.initial), limit_(sizes.limit), leastRead_(sizes.leastRead) {}

void InputBuffer::compact() {
    if (pos_ == 0) return;
    std::memmove(data_.get(), data_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
}

// New storage of `size` bytes, with the pending bytes at its front.
void InputBuffer::replace(size_t size) {
    Storage fresh = allocate(size);
    if (end_ > pos_) std::memcpy(fresh.get(), data_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
    data_ = std::move(fresh);
    size_ = size;
}

std::span<char> InputBuffer::room() {
    if (pos_ == end_) pos_ = end_ = 0;
    const size_t held = end_ - pos_;
    // Example: 4096 bytes, leastRead 1024, 100 pending at 3500. The 496 bytes of room are too few,
    // but 100 + 1024 fits, so compaction gives 3996 bytes of room.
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
    if (pos_ != end_) return;
    pos_ = end_ = 0;
    // The storage starts on a page of its own: its whole pages are dropped,
    // and the system hands in zeroed ones when they are written again.
    const size_t pages = size_ / pageSize * pageSize;
    if (pages > 0) ::madvise(data_.get(), pages, MADV_DONTNEED);
}

}  // namespace net
