// A program from Debian run as a peer of a test and ended with it: the
// tests against real peers start their daemons with it.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/launch.h"

namespace client {

// A daemon started at construction and ended (SIGTERM, then waited for)
// at destruction; when it cannot be started, waitListening says why.
class Peer {
public:
    explicit Peer(std::vector<std::string> argv) : name_(argv[0]) {
        // Daemons live in /usr/sbin, which a user's PATH may lack.
        const char* path = std::getenv("PATH");
        const Result<std::string> program = findExecutable(argv[0], std::string(path ? path : "") + ":/usr/sbin");
        if (!program) {
            error_ = name_ + " is not installed (scripts/setup test installs it): " + program.error().text;
            return;
        }
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            // A test killed on its timeout takes its peers along.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::execv(program->c_str(), args.data());
            ::_exit(127);
        }
        if (pid_ < 0) error_ = "cannot start " + *program + ": " + std::strerror(errno);
    }
    ~Peer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

    // Waits until the peer accepts on host:port; an error text when it ends
    // first or never listens.
    std::optional<std::string> waitListening(const std::string& host, uint16_t port) {
        if (!error_.empty()) return error_;
        for (int tries = 0; tries < 3000; ++tries) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                return name_ + " ended before it listened: " +
                       (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                          : "signal " + std::to_string(WTERMSIG(status)));
            }
            asio::io_context io;
            asio::ip::tcp::socket probe(io);
            std::error_code ec;
            probe.connect({asio::ip::make_address(host), port}, ec);
            if (!ec) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return name_ + " never listened on " + host + ":" + std::to_string(port);
    }

private:
    std::string name_;
    pid_t pid_ = 0;
    std::string error_;
};

}  // namespace client
