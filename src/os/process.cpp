#include "os/process.h"

#include <fcntl.h>
#include <malloc.h>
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

// A relayed body of some tens of KiB is allocated and freed once per
// request; were the heap given back to the system each time it is freed, it
// would be faulted in again at once, and shrinking it flushes every
// thread's TLB. Memory freed after a burst goes back once the server is
// quiet instead.
void keepFreedHeap() {
    constexpr int trimAbove = 4 << 20;
    constexpr int growBy = 1 << 20;
    mallopt(M_TRIM_THRESHOLD, trimAbove);
    mallopt(M_TOP_PAD, growBy);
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
    keepFreedHeap();
}
