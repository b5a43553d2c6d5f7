#include "net/input_buffer.h"

#include <cstring>

namespace net {

void InputBuffer::compact() {
    std::memmove(data_.data(), data_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
}

std::span<char> InputBuffer::room() {
    if (pos_ == end_) pos_ = end_ = 0;
    if (end_ == data_.size()) {
        if (pos_ > 0) compact();
        else data_.resize(data_.size() * 2);
    }
    return {data_.data() + end_, data_.size() - end_};
}

void InputBuffer::shrinkTo(size_t size) {
    if (data_.size() <= size || end_ - pos_ > size) return;
    compact();
    data_.resize(size);
    data_.shrink_to_fit();
}

}  // namespace net
