#include "net/input_buffer.h"

#include <algorithm>
#include <cstring>

namespace net {

void InputBuffer::compact() {
    if (pos_ == 0) return;
    std::memmove(data_.data(), data_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
}

void InputBuffer::grow(size_t size) {
    compact();
    data_.resize(size);
}

std::span<char> InputBuffer::room() {
    if (pos_ == end_) pos_ = end_ = 0;
    const size_t held = end_ - pos_;
    if (data_.size() - end_ < leastRead_) {
        if (held + leastRead_ > data_.size() && data_.size() < limit_)
            grow(std::min(limit_, std::max(data_.size() * 2, held + leastRead_)));
        else if (pos_ > 0) compact();
    }
    return {data_.data() + end_, data_.size() - end_};
}

void InputBuffer::append(std::string_view bytes) {
    if (bytes.empty()) return;
    if (data_.size() - end_ < bytes.size()) {
        const size_t held = end_ - pos_;
        if (held + bytes.size() <= data_.size()) compact();
        else grow(held + bytes.size());
    }
    std::memcpy(data_.data() + end_, bytes.data(), bytes.size());
    end_ += bytes.size();
}

void InputBuffer::shrinkTo(size_t size) {
    if (data_.size() <= size || end_ - pos_ > size) return;
    compact();
    data_.resize(size);
    data_.shrink_to_fit();
}

}  // namespace net
