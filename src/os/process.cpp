#include "os/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <new>

namespace {

extern "C" void endOnInterrupt(int) { _exit(2); }

void setHandler(int signal, void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigfillset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

// Taken in order, so the lowest free number, which open() gives, is `fd`.
void fillStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1) open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    }
}

void raiseDescriptorLimit() {
    rlimit limit = {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

void endWithDiagnostic(std::string_view line) {
    [[maybe_unused]] auto written = write(STDERR_FILENO, line.data(), line.size());
    _exit(2);
}

void exitOutOfMemory() { endWithDiagnostic("fatal error: out of memory\n"); }

void initProcess() {
    setHandler(SIGINT, endOnInterrupt);
    setHandler(SIGQUIT, endOnInterrupt);
    setHandler(SIGPIPE, SIG_IGN);
    std::set_new_handler(exitOutOfMemory);
    fillStandardDescriptors();
    raiseDescriptorLimit();
}
