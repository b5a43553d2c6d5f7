// Bytes read from a stream and not consumed yet. Consumed bytes make room
// for the next read; the buffer grows only when one pending run fills it.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace net {

class InputBuffer {
public:
    explicit InputBuffer(size_t size) : data_(size) {}

    std::string_view pending() const { return {data_.data() + pos_, end_ - pos_}; }
    void consume(size_t n) { pos_ += n; }

    // Where the next read goes, after the pending bytes.
    std::span<char> room();
    void filled(size_t n) { end_ += n; }

    // Back to `size` bytes, when the pending ones fit in them.
    void shrinkTo(size_t size);
    size_t capacity() const { return data_.size(); }

private:
    void compact();

    std::vector<char> data_;
    size_t pos_ = 0;
    size_t end_ = 0;
};

}  // namespace net
