// Standard error caught in a temporary file for the life of the object, so
// that a test can read the log lines written meanwhile.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

class StderrCapture {
public:
    StderrCapture() : saved_(dup(STDERR_FILENO)) {
        const int fd = mkstemp(path_);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StderrCapture() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        unlink(path_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written so far.
    std::string text() const {
        std::ifstream in(path_);
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }

private:
    char path_[32] = "/tmp/stderr-captureXXXXXX";
    int saved_;
};
