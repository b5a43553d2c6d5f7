// An open regular file, or a copy of its bytes held in memory, as a source
// of body bytes. Reads name their offset, so no file position is shared
// between a reader and a sender.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"

namespace http {

class FileSource {
public:
    explicit FileSource(int fd) : fd_(fd) {}
    // The bytes must outlive the source.
    explicit FileSource(std::string_view held) : held_(held) {}

    // For sending straight from the file (sendfile(2)); -1 for bytes held
    // in memory.
    int descriptor() const { return fd_; }
    bool inMemory() const { return fd_ < 0; }
    // The bytes held in memory; empty for an open file.
    std::string_view held() const { return held_; }
    // Up to out.size() bytes at `offset`; 0 at the file's end.
    Result<size_t> readAt(int64_t offset, std::span<char> out) const;

private:
    int fd_ = -1;
    std::string_view held_;
};

}  // namespace http
