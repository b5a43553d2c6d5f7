// The bytes of a response body held whole, in one piece, as they arrive.
// A large body grows in place in its own memory mapping: the kernel moves
// the pages when the mapping must move, so growing never copies the body
// and never holds it twice, whatever its final size. Below the mapping's
// threshold the bytes live in an ordinary string, which costs no system
// call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace client {

class BodyBuffer {
public:
    // From this size on the bytes live in a mapping of their own.
    static constexpr size_t mapFrom = size_t(1) << 20;

    BodyBuffer() = default;
    ~BodyBuffer();
    BodyBuffer(BodyBuffer&& other) noexcept;
    BodyBuffer& operator=(BodyBuffer&& other) noexcept;

    // Room for `bytes` in all, so that a body within it never moves.
    void reserve(size_t bytes);
    void append(std::string_view bytes);

    std::string_view view() const { return mapped_ ? std::string_view(mapped_, size_) : std::string_view(small_); }
    operator std::string_view() const { return view(); }
    size_t size() const { return view().size(); }
    // What the buffer takes, used or not.
    size_t capacity() const { return mapped_ ? capacity_ : small_.capacity(); }

private:
    // Moves the bytes into a mapping, or grows the mapping, to hold `bytes`.
    void growMapped(size_t bytes);
    void unmap();

    std::string small_;
    char* mapped_ = nullptr;
    size_t size_ = 0;  // in the mapping
    size_t capacity_ = 0;
};

}  // namespace client
