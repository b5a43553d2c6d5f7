#include "http/file_source.h"

#include <unistd.h>

#include <cerrno>

#include "os/system_message.h"

namespace http {

Result<size_t> FileSource::readAt(int64_t offset, std::span<char> out) const {
    for (;;) {
        const ssize_t n = ::pread(fd_, out.data(), out.size(), off_t(offset));
        if (n >= 0) return size_t(n);
        if (errno != EINTR) return failure("read: " + systemMessage(errno));
    }
}

}  // namespace http
