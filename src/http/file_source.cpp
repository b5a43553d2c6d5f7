/*
 * Reads body bytes at a given offset, either copying from the held memory view or issuing pread on
 * the descriptor, so the read never moves a shared file position.
 */
#include "http/file_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "os/system_message.h"

namespace http {

Result<size_t> FileSource::readAt(int64_t offset, std::span<char> out) const {
    if (inMemory()) {
        // An offset past the end clamps to the end, giving n = 0, the same end signal pread gives.
        const size_t from = std::min(size_t(offset), held_.size());
        const size_t n = std::min(out.size(), held_.size() - from);
        std::copy_n(held_.data() + from, n, out.data());
        return n;
    }
    for (;;) {
        const ssize_t n = ::pread(fd_, out.data(), out.size(), off_t(offset));
        if (n >= 0) return size_t(n);
        // EINTR is retried; any other error becomes a failure naming the system message.
        if (errno != EINTR) return failure("read: " + systemMessage(errno));
    }
}

}  // namespace http
