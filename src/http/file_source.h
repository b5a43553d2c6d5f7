// An open regular file as a source of body bytes. Reads name their offset,
// so no file position is shared between a reader and a sender.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"

namespace http {

class FileSource {
public:
    explicit FileSource(int fd) : fd_(fd) {}

    // For sending straight from the file (sendfile(2)).
    int descriptor() const { return fd_; }
    // Up to out.size() bytes at `offset`; 0 at the file's end.
    Result<size_t> readAt(int64_t offset, std::span<char> out) const;

private:
    int fd_;
};

}  // namespace http
