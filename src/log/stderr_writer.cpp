/*
 * Writes log bytes to a descriptor under a lock, either re-encoding them through the console
 * decoder and looping until all are out, or handing them to a single write(2).
 */
#include "log/stderr_writer.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "os/system_message.h"
#include "os/utf8.h"

namespace {

Error writeFailure() { return failure("write: " + systemMessage(errno)); }

}  // namespace

Result<std::size_t> StderrWriter::write(std::string_view bytes) {
    std::lock_guard hold(lock_);
    return mode_ == Mode::console ? writeConsole(bytes) : writePlain(bytes);
}

Result<std::size_t> StderrWriter::writeConsole(std::string_view bytes) {
    std::string text;
    for (const char32_t c : decoder_.decode(bytes)) appendUtf8(text, c);
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd_, rest.data(), rest.size());
        // An interrupted write is retried; any other zero or negative result ends the loop as a
        // failure.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return writeFailure();
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Reports the input size, not the re-encoded length, which differs when bad bytes become
    // U+FFFD or trailing bytes are carried.
    return bytes.size();
}

Result<std::size_t> StderrWriter::writePlain(std::string_view bytes) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) return writeFailure();
    return static_cast<std::size_t>(n);
}
