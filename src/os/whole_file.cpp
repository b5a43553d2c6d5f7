/*
 * Reads a file to its end in 16 KiB chunks, retrying interrupted reads.
 */
#include "os/whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

std::optional<std::string> readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string contents;
    char buffer[16384];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        contents.append(buffer, size_t(n));
    }
    ::close(fd);
    // n is 0 only after a clean end; a read error leaves it negative, so any partial contents are
    // discarded.
    if (n != 0) return std::nullopt;
    return contents;
}
