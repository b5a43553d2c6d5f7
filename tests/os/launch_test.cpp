/*
 * Tests findExecutable's PATH search and startProcess, which starts a program found that way
 * without waiting for it. Scratch gives each test a directory of files with chosen permissions,
 * and EnvironmentValue sets a variable for a scope. A shell script written there stands in for the
 * program and records its arguments, descriptors and working directory to a file, which the test
 * polls for with eventually.
 */
#include "os/launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

// A fresh directory, removed with its contents afterwards.
class Scratch {
public:
    Scratch() {
        std::string pattern = ::testing::TempDir() + "launch_XXXXXX";
        // mkdtemp replaces the trailing XXXXXX in place and returns the buffer, so root names the
        // created directory.
        root = mkdtemp(pattern.data());
    }
    ~Scratch() { fs::remove_all(root); }

    // Creates any missing parent directories, writes content, sets mode and returns the path as
    // text.
    std::string file(const std::string& name, const std::string& content, fs::perms mode) {
        const fs::path path = root / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << content;
        fs::permissions(path, mode);
        return path;
    }

    fs::path root;
};

constexpr fs::perms executable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
constexpr fs::perms readable = fs::perms::owner_read | fs::perms::owner_write;

// Sets an environment variable for the life of the object.
class EnvironmentValue {
public:
    // The old value, if any, is kept so the destructor can restore it, or unset the name when
    // there was none. name must outlive the object.
    EnvironmentValue(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~EnvironmentValue() {
        if (saved_) {
            setenv(name_, saved_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> saved_;
};

std::string outcome(const Result<std::string>& found) { return found.ok() ? *found : found.error().text; }

TEST(FindExecutable, FirstExecutableRegularFileOnPath) {
    Scratch scratch;
    const std::string a = scratch.root / "a";
    const std::string b = scratch.root / "b";
    scratch.file("a/plain", "", readable);
    scratch.file("b/plain", "", executable);
    fs::create_directories(scratch.root / "a/folder");
    scratch.file("b/folder", "", executable);
    scratch.file("a/both", "", executable);
    scratch.file("b/both", "", executable);
    const struct {
        std::string name;
        std::string path;
        std::string found;
    } cases[] = {
        {"plain", a + ":" + b, b + "/plain"},
        {"folder", a + ":" + b, b + "/folder"},
        {"both", b + ":" + a, b + "/both"},
        {"both", a + "/:" + b, a + "/both"},
        {"missing", a + ":" + b, R"(exec: "missing": executable file not found in $PATH)"},
        {"both", "", R"(exec: "both": executable file not found in $PATH)"},
        {"say \"hi\"\n", a, R"(exec: "say \"hi\"\n": executable file not found in $PATH)"},
        {"./not/looked/at", a, "./not/looked/at"},
    };
    // A non-executable file or a directory is passed over for the next entry, and the earlier
    // entry wins. An entry ending in a slash adds no second slash. The failure text quotes the
    // name with escapes, and a name holding a slash is returned as given without any search.
    for (const auto& c : cases)
        EXPECT_EQ(outcome(findExecutable(c.name, c.path)), c.found) << c.name << " in " << c.path;
}

TEST(FindExecutable, EmptyEntryIsTheWorkingDirectory) {
    Scratch scratch;
    scratch.file("here", "", executable);
    const fs::path saved = fs::current_path();
    fs::current_path(scratch.root);
    // An empty entry at the start, end or middle stands for the working directory, reported as
    // ./here.
    for (const char* path : {":/nonexistent", "/nonexistent:", "/nonexistent::/nonexistent"}) {
        EXPECT_EQ(outcome(findExecutable("here", path)), "./here") << path;
    }
    fs::current_path(saved);
}

bool eventually(const std::function<bool()>& condition) {
    // Polls up to 1000 times 10ms apart, about ten seconds, then checks one last time.
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

std::string contentsOf(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Children of this thread not yet collected, zombies included.
std::string uncollectedChildren() { return contentsOf("/proc/thread-self/children"); }

// Records what it was started with; RECORD and STRAY_FD come from the
// environment, so the record's appearing shows the environment inherited.
constexpr char fakeOpener[] = R"sh(#!/bin/sh
PATH=/usr/bin:/bin
fds="$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2) [$(readlink /proc/$$/fd/$STRAY_FD)]"
printf '%s\n' "$0" "$@" "$fds" "$(pwd)" > "$RECORD.part"
mv "$RECORD.part" "$RECORD"
)sh";

TEST(StartProcess, ChildGetsArgumentsEnvironmentAndNullDescriptorsOnly) {
    Scratch scratch;
    const fs::path record = scratch.root / "record";
    const std::string opener = scratch.file("bin/fake-opener", fakeOpener, executable);
    // A descriptor without close-on-exec, which the child must not get.
    const int stray = fcntl(STDIN_FILENO, F_DUPFD, 50);
    // F_DUPFD picks the lowest free descriptor at or above 50 and does not set close-on-exec.
    ASSERT_GE(stray, 50);
    {
        EnvironmentValue path("PATH", scratch.root / "bin");
        EnvironmentValue recordPath("RECORD", record);
        EnvironmentValue strayFd("STRAY_FD", std::to_string(stray));
        Result<void> started = startProcess("fake-opener", {"fake-opener", "url.dll,FileProtocolHandler", "a b\"c"});
        ASSERT_TRUE(started.ok()) << started.error().text;
    }
    // The variables were restored when the block ended; the child already took its copy of the
    // environment when it started.
    close(stray);
    ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
    // The record shows $0 as the full path found on PATH and the arguments untouched. Descriptors
    // 0 to 2 are on /dev/null, [] is empty where the stray descriptor would be, and the working
    // directory is the test's own.
    EXPECT_EQ(contentsOf(record), opener + "\nurl.dll,FileProtocolHandler\na b\"c\n/dev/null /dev/null /dev/null []\n" +
                                      fs::current_path().string() + "\n");
    // The finished child has been collected, so no zombie of this thread remains.
    EXPECT_TRUE(eventually([] { return uncollectedChildren().empty(); })) << uncollectedChildren();
}

TEST(StartProcess, Failures) {
    Scratch scratch;
    const std::string notExecutable = scratch.file("bin/not-executable", "", readable);
    EnvironmentValue path("PATH", scratch.root / "bin");
    const struct {
        std::string name;
        std::string failure;
    } cases[] = {
        {"xdg-open", R"(exec: "xdg-open": executable file not found in $PATH)"},
        {"not-executable", R"(exec: "not-executable": executable file not found in $PATH)"},
        {notExecutable, "fork/exec " + notExecutable + ": permission denied"},
        {"./no/such/program", "fork/exec ./no/such/program: no such file or directory"},
    };
    for (const auto& c : cases) {
        // A name absent from PATH, or present only without execute permission, fails before a
        // process starts. A path given directly fails at exec with the system's error text.
        Result<void> started = startProcess(c.name, {c.name});
        ASSERT_FALSE(started.ok()) << c.name;
        EXPECT_EQ(started.error().text, c.failure);
    }
}

}  // namespace
