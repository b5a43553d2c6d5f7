/*
 * Keeps a body in a string until it would reach mapFrom bytes, then moves it once into an
 * anonymous private mapping that later grows with mremap. append and reserve choose the string or
 * the mapping by the total size. growMapped does the first move and every later growth, and unmap
 * gives the mapping back on destruction and before a move assignment. While mapped_ is set, small_
 * is empty; otherwise size_ and capacity_ stay zero.
 */
#include "client/body_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "os/process.h"

namespace client {

namespace {

// Rounds up to a whole number of pages, with the page size read once: with 4096-byte pages,
// 1048577 bytes become 1052672.
size_t wholePages(size_t bytes) {
    static const size_t page = size_t(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

}  // namespace

BodyBuffer::~BodyBuffer() { unmap(); }

BodyBuffer::BodyBuffer(BodyBuffer&& other) noexcept
    : small_(std::move(other.small_)),
      mapped_(std::exchange(other.mapped_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

BodyBuffer& BodyBuffer::operator=(BodyBuffer&& other) noexcept {
    if (this != &other) {
        unmap();
        small_ = std::move(other.small_);
        mapped_ = std::exchange(other.mapped_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

void BodyBuffer::reserve(size_t bytes) {
    // The buffer never shrinks here.
    if (bytes <= capacity()) return;
    if (!mapped_ && bytes < mapFrom) small_.reserve(bytes);
    else growMapped(bytes);
}

void BodyBuffer::append(std::string_view bytes) {
    const size_t needed = size() + bytes.size();
    // The strict < sends a total of exactly mapFrom bytes to a mapping.
    if (!mapped_ && needed < mapFrom) {
        small_.append(bytes);
        return;
    }
    // Doubling keeps the moves few; a move costs no copy of the bytes.
    if (!mapped_ || needed > capacity_) growMapped(std::max(needed, 2 * capacity()));
    // Example: 1,000,000 bytes in the string plus 100,000 more give needed 1,100,000. growMapped
    // copies the million bytes in and sets size_ to 1,000,000, so these bytes land right after
    // them.
    std::memcpy(mapped_ + size_, bytes.data(), bytes.size());
    size_ = needed;
}

void BodyBuffer::growMapped(size_t bytes) {
    const size_t room = wholePages(bytes);
    // With MREMAP_MAYMOVE the grown mapping may sit elsewhere, so mapped_ is taken from the
    // result.
    void* grown = mapped_ ? mremap(mapped_, capacity_, room, MREMAP_MAYMOVE)
                          : mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown == MAP_FAILED) exitOutOfMemory();
    if (!mapped_) {
        std::memcpy(grown, small_.data(), small_.size());
        size_ = small_.size();
        // Swapping with an empty string frees the string's storage, which clear() would keep.
        std::string().swap(small_);
    }
    mapped_ = static_cast<char*>(grown);
    capacity_ = room;
}

void BodyBuffer::unmap() {
    // munmap needs the mapped length, so capacity_ is reset only after it.
    if (mapped_) munmap(std::exchange(mapped_, nullptr), capacity_);
    size_ = 0;
    capacity_ = 0;
}

}  // namespace client
