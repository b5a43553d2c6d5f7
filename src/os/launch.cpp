/*
 * Starts a program found on PATH without waiting for it. startProcess resolves the program, opens
 * /dev/null twice, and has SpawnRequest describe the child's descriptors and signal state. It then
 * spawns the child and hands its pid to a detached thread that reaps it. The /dev/null descriptors
 * are owned by Descriptor and close when startProcess returns, while the child keeps its own
 * copies on 0-2.
 */
#include "os/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "os/quote.h"
#include "os/system_message.h"

extern char** environ;

namespace {

bool isExecutableFile(const std::string& path) {
    struct stat info;
    // stat follows symbolic links, and AT_EACCESS checks execute permission with the effective
    // ids.
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::string joinPath(std::string_view directory, std::string_view name) {
    // An empty entry means the working directory: ("", "ls") gives "./ls", while "/bin/" gives
    // "/bin/ls" with a single slash.
    std::string path(directory.empty() ? "." : directory);
    if (path.back() != '/') path.push_back('/');
    path += name;
    return path;
}

// Owns one descriptor and can only be moved; a moved-from object holds -1 and closes nothing, so
// returning it inside a Result closes the descriptor exactly once.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

Result<Descriptor> openNull(int flags) {
    // Close-on-exec keeps these copies out of any program this process runs; the child's
    // duplicates on 0-2 don't carry the flag.
    const int fd = open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0) return failure("open /dev/null: " + systemMessage(errno));
    return Descriptor(fd);
}

// How the child starts: /dev/null as descriptors 0-2 and no other
// descriptor open, an empty signal mask, and every signal at its default,
// since an ignored signal (SIGPIPE here) would otherwise stay ignored
// across exec.
class SpawnRequest {
public:
    SpawnRequest(int input, int output) {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attributes_);
        error_ = prepare(input, output);
    }
    ~SpawnRequest() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    SpawnRequest(const SpawnRequest&) = delete;
    SpawnRequest& operator=(const SpawnRequest&) = delete;

    // 0, or the error number of what failed.
    int spawn(pid_t& child, const std::string& program, const std::vector<std::string>& argv) {
        // A failure while preparing is reported here, before anything is spawned.
        if (error_ != 0) return error_;
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        // posix_spawn returns an error number rather than setting errno; the child gets this
        // process's environment.
        return posix_spawn(&child, program.c_str(), &actions_, &attributes_, args.data(), environ);
    }

private:
    int prepare(int input, int output) {
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        // SIGKILL and SIGSTOP cannot have their disposition changed, so they are left out of the
        // set.
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        int error = posix_spawn_file_actions_adddup2(&actions_, input, 0);
        if (error == 0) error = posix_spawn_file_actions_adddup2(&actions_, output, 1);
        if (error == 0) error = posix_spawn_file_actions_adddup2(&actions_, output, 2);
        // Runs after the dup2 actions, so descriptors 0-2 are already in place when every
        // descriptor from 3 up, the /dev/null originals included, is closed.
        if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
        if (error == 0) error = posix_spawnattr_setsigmask(&attributes_, &none);
        if (error == 0) error = posix_spawnattr_setsigdefault(&attributes_, &all);
        // Without these flags the mask and the default set above would not be applied.
        const short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (error == 0) error = posix_spawnattr_setflags(&attributes_, flags);
        return error;
    }

    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
    int error_ = 0;
};

// A thread of its own collects the child's exit. A process-wide SIGCHLD
// setting (SA_NOCLDWAIT) would do it without a thread, but would also take
// the exit of every other child away from whoever waits for it.
void collectExit(pid_t child) {
    try {
        std::thread([child] {
            while (waitpid(child, nullptr, 0) == -1 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread the child stays a zombie; it has started all the same.
    }
}

}  // namespace

Result<std::string> findExecutable(std::string_view name, std::string_view path) {
    // A name containing a slash is taken as it is, without checking that it is executable;
    // spawning reports any problem.
    if (name.find('/') != std::string_view::npos) return std::string(name);
    for (std::size_t start = 0; !path.empty();) {
        const std::size_t end = path.find(':', start);
        // With PATH "/usr/bin::/bin" and "ls", the candidates are /usr/bin/ls, ./ls and /bin/ls;
        // when no ':' follows, end is npos and substr takes the rest.
        std::string candidate = joinPath(path.substr(start, end - start), name);
        if (isExecutableFile(candidate)) return candidate;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return failure("exec: " + quoteString(name) + ": executable file not found in $PATH");
}

Result<void> startProcess(std::string_view name, const std::vector<std::string>& argv) {
    // An unset PATH is searched as empty, which finds nothing.
    const char* searchPath = std::getenv("PATH");
    Result<std::string> program = findExecutable(name, searchPath ? searchPath : "");
    if (!program) return program.error();
    Result<Descriptor> input = openNull(O_RDONLY);
    if (!input) return input.error();
    Result<Descriptor> output = openNull(O_WRONLY);
    if (!output) return output.error();

    pid_t child = 0;
    const int error = SpawnRequest(input->get(), output->get()).spawn(child, *program, argv);
    if (error != 0) return failure("fork/exec " + *program + ": " + systemMessage(error));
    collectExit(child);
    return {};
}
