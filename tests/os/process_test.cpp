/*
 * Tests the process-wide settings initProcess makes, each in a death-test child. Interrupt and
 * quit end with status 2 and no output, while termination keeps its default. A write to a broken
 * pipe fails with EPIPE, and the new-handler exits with a one-line diagnostic. Closed standard
 * descriptors are reopened on /dev/null, and the descriptor soft limit is raised to the hard
 * limit.
 */
#include "os/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <new>
#include <string>

namespace {

// Each case runs in a child process of its own.
class InitProcess : public ::testing::Test {
protected:
    // The threadsafe style re-runs the test binary for each death test instead of forking the
    // current process.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(InitProcess, InterruptEndsWithStatusTwoAndNoLine) {
    for (const int signal : {SIGINT, SIGQUIT}) {
        EXPECT_EXIT(
            {
                initProcess();
                raise(signal);
            },
            ::testing::ExitedWithCode(2), "^$")
            << strsignal(signal);
    }
}

TEST_F(InitProcess, TerminationKeepsItsDefault) {
    EXPECT_EXIT(
        {
            initProcess();
            raise(SIGTERM);
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

TEST_F(InitProcess, BrokenPipeIsAFailedWrite) {
    // Exit 3 comes only when the write returned -1 with EPIPE; a SIGPIPE left at its default would
    // kill the child instead.
    EXPECT_EXIT(
        {
            initProcess();
            int ends[2];
            if (pipe(ends) != 0) _exit(4);
            close(ends[0]);
            _exit(write(ends[1], "x", 1) == -1 && errno == EPIPE ? 3 : 4);
        },
        ::testing::ExitedWithCode(3), "");
}

TEST_F(InitProcess, ExhaustedMemoryEndsWithStatusTwoAndADiagnostic) {
    EXPECT_EXIT(
        {
            initProcess();
            std::get_new_handler()();
        },
        ::testing::ExitedWithCode(2), "^fatal error: out of memory\n$");
}

TEST_F(InitProcess, ClosedStandardDescriptorsPointAtTheNullDevice) {
    EXPECT_EXIT(
        {
            close(STDIN_FILENO);
            close(STDERR_FILENO);
            initProcess();
            auto isNull = [](const char* link) {
                // readlink does not terminate its result, so the zeroed buffer and the size less
                // one leave a terminating zero.
                char target[32] = "";
                return readlink(link, target, sizeof target - 1) > 0 && std::string(target) == "/dev/null";
            };
            _exit(isNull("/proc/self/fd/0") && isNull("/proc/self/fd/2") ? 3 : 4);
        },
        ::testing::ExitedWithCode(3), "");
}

TEST_F(InitProcess, RaisesTheDescriptorLimitToTheHardLimit) {
    EXPECT_EXIT(
        {
            rlimit limit = {};
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = 64;
            setrlimit(RLIMIT_NOFILE, &limit);
            initProcess();
            rlimit raised = {};
            getrlimit(RLIMIT_NOFILE, &raised);
            _exit(raised.rlim_cur == limit.rlim_max ? 3 : 4);
        },
        ::testing::ExitedWithCode(3), "");
}

}  // namespace
