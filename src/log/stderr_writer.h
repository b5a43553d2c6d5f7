// The writer beneath the line logger. Console mode (a terminal) decodes
// the bytes as UTF-8 and writes the code points back as UTF-8, so a bad
// byte shows as U+FFFD and a sequence split between two writes arrives
// whole; a short write is continued until all is out or a write fails.
// Plain mode (a file, a pipe, /dev/null) writes the bytes unchanged with
// one write(2), never retried. Each write holds the writer's own lock.
#pragma once

#include <cstddef>
#include <mutex>
#include <string_view>

#include "base/result.h"
#include "log/console_decoder.h"

class StderrWriter {
public:
    enum class Mode { console, plain };

    StderrWriter(int fd, Mode mode) : fd_(fd), mode_(mode) {}

    // The number of input bytes taken (in console mode all of them, carried
    // bytes of an earlier write not counted), or the failure.
    Result<std::size_t> write(std::string_view bytes);

private:
    Result<std::size_t> writeConsole(std::string_view bytes);
    Result<std::size_t> writePlain(std::string_view bytes);

    const int fd_;
    const Mode mode_;
    std::mutex lock_;
    ConsoleDecoder decoder_;
};
