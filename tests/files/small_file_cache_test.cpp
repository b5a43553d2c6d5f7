/*
 * Tests a cache that hands out small, settled regular files from memory and opens everything else
 * for reading. Each open returns an OpenFile holding either shared bytes or a file descriptor,
 * plus file info or a failure. The helpers write files with pinned times in a fresh temporary
 * directory. The tests then check that any change after caching is seen, and that the entry and
 * byte bounds hold. An injected clock decides when a file counts as settled.
 */
#include "files/small_file_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace files {
namespace {

namespace fs = std::filesystem;

// Every fixture file gets this modification time, so a test can put times back and hide a change
// from a time-only check.
constexpr int64_t fixtureTime = 1700000000;

// A clock long past every file's last change, so that every file counts as
// settled.
int64_t farFuture() { return int64_t(1) << 40; }

// Bounds large enough to hold the small files these tests use, while 1025-byte files are still
// refused.
constexpr SmallFileCache::Limits roomy{1024, 4096, 8};

// Sets both access and modification time to the same value; the path is resolved from the working
// directory.
void setTime(const fs::path& path, int64_t seconds, int64_t nanos) {
    const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Truncates before writing, so old content never survives, then pins the times to fixtureTime plus
// 100 ns.
void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    setTime(path, fixtureTime, 100);
}

// Rewrites the bytes without truncating, so that the inode stays.
void overwrite(const fs::path& path, const std::string& bytes) {
    // Opening for both in and out does not truncate, so the same inode and size are kept when the
    // new bytes are as long as the old.
    std::fstream(path, std::ios::binary | std::ios::in | std::ios::out) << bytes;
}

// Gives a visible marker instead of an empty string, so a failed comparison shows that nothing was
// held.
std::string heldText(const OpenFile& file) { return file.held ? *file.held : std::string("(not held)"); }

// The bytes held, or else those of the opened file.
std::string readAll(const OpenFile& file) {
    // Otherwise the file is read through its descriptor from offset 0 for the size recorded at
    // open.
    if (file.held) return *file.held;
    std::string bytes(size_t(file.info.size), '\0');
    EXPECT_EQ(::pread(file.handle.get(), bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    return bytes;
}

class SmallFileCacheTest : public ::testing::Test {
protected:
    // mkdtemp replaces the X's with a unique name and creates the directory, so parallel runs do
    // not share files.
    void SetUp() override {
        char tmpl[] = "/tmp/small-file-cache-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const char* name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

TEST_F(SmallFileCacheTest, KeepsASettledSmallFileAndServesItWithoutReadingAgain) {
    writeFile(path("a.txt"), "hello");
    SmallFileCache cache(roomy, farFuture);
    const OpenFile first = cache.open(path("a.txt"));
    ASSERT_TRUE(first);
    EXPECT_EQ(heldText(first), "hello");
    const OpenFile again = cache.open(path("a.txt"));
    ASSERT_TRUE(again);
    // Pointer equality proves that the second open shared the kept bytes instead of reading them
    // again.
    EXPECT_EQ(again.held, first.held);
    // A served-from-memory result carries no open descriptor, which is marked by -1.
    EXPECT_EQ(again.handle.get(), -1);
    EXPECT_EQ(again.info.name, "a.txt");
    EXPECT_EQ(again.info.size, 5);
    EXPECT_EQ(again.info.modified.seconds, fixtureTime);
    EXPECT_EQ(again.info.modified.nanos, 100);
    EXPECT_FALSE(again.info.isDir);
    EXPECT_EQ(cache.entries(), 1u);
    EXPECT_EQ(cache.bytes(), 5u);
}

// Each change after the bytes were kept: the next open reads the file as it
// is now.
TEST_F(SmallFileCacheTest, AChangedFileIsReadAfresh) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
        std::string expected;  // empty: the file is gone
    };
    // Each case changes only one thing, so a cache that checked only size and time would wrongly
    // serve "hello" again.
    const Case cases[] = {
        {"same size, same second, other nanoseconds",
         [](const fs::path& p) {
             overwrite(p, "HELLO");
             setTime(p, fixtureTime, 200);
         },
         "HELLO"},
        {"replaced by rename, same size and times",
         [](const fs::path& p) {
             const fs::path next = p.string() + ".new";
             writeFile(next, "jello");
             fs::rename(next, p);
         },
         "jello"},
        {"grown, times put back",
         [](const fs::path& p) {
             std::ofstream(p, std::ios::binary | std::ios::app) << "!";
             setTime(p, fixtureTime, 100);
         },
         "hello!"},
        {"truncated, times put back",
         [](const fs::path& p) {
             fs::resize_file(p, 4);
             setTime(p, fixtureTime, 100);
         },
         "hell"},
        {"grown past the size bound",
         [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << std::string(1020, '!'); },
         "hello" + std::string(1020, '!')},
        {"mode changed", [](const fs::path& p) { fs::permissions(p, fs::perms(0600)); }, "hello"},
        {"deleted", [](const fs::path& p) { fs::remove(p); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = path("f.txt");
        // Each case starts with a new file and a new cache, so no case sees the state of another.
        writeFile(name, "hello");
        // Fixes the mode first, so that the 0600 case is a real change.
        fs::permissions(name, fs::perms(0644));
        SmallFileCache cache(roomy, farFuture);
        const OpenFile kept = cache.open(name);
        ASSERT_EQ(heldText(kept), "hello");
        c.change(name);
        const OpenFile now = cache.open(name);
        // The old bytes are let go.
        EXPECT_EQ(cache.bytes(), now.held ? now.held->size() : 0);
        if (c.expected.empty()) {
            EXPECT_EQ(now.failure, FsFailure::notExist);
            continue;
        }
        ASSERT_TRUE(now);
        EXPECT_EQ(readAll(now), c.expected);
        // Even where the bytes are the same, as in the mode case, the old buffer must not be
        // handed out again.
        EXPECT_NE(now.held, kept.held);
        EXPECT_EQ(now.info.size, int64_t(c.expected.size()));
    }
}

TEST_F(SmallFileCacheTest, KeepsNeitherLargeNorJustChangedFilesNorDirectories) {
    writeFile(path("big.txt"), std::string(1025, 'x'));
    fs::create_directory(path("dir"));
    SmallFileCache cache(roomy, farFuture);
    const OpenFile big = cache.open(path("big.txt"));
    ASSERT_TRUE(big);
    EXPECT_FALSE(big.held);
    // The 1025-byte file is over the bound, so it is opened and served through its descriptor.
    EXPECT_GE(big.handle.get(), 0);
    const OpenFile dir = cache.open(path("dir"));
    ASSERT_TRUE(dir);
    EXPECT_TRUE(dir.info.isDir);
    EXPECT_FALSE(dir.held);
    EXPECT_EQ(cache.entries(), 0u);

    // Written just now: a change in the same tick would leave its times as
    // they are, so it is read from the file until it has settled.
    writeFile(path("fresh.txt"), "fresh");
    // Its modification time is set back to fixtureTime by writeFile, yet under the real clock it
    // is still not held.
    SmallFileCache realTime(roomy, [] { return int64_t(::time(nullptr)); });
    const OpenFile fresh = realTime.open(path("fresh.txt"));
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh.held);
    EXPECT_EQ(realTime.entries(), 0u);
}

TEST_F(SmallFileCacheTest, StaysWithinItsBounds) {
    struct Case {
        SmallFileCache::Limits limits;
        size_t files;
        size_t bytesEach;
    };
    // The first case hits the entry bound of 3 with ten 10-byte files. In the second, only two
    // 1000-byte files fit under 2500 bytes.
    const Case cases[] = {{{1024, 4096, 3}, 10, 10}, {{1024, 2500, 100}, 10, 1000}};
    for (const Case& c : cases) {
        // The entry bounds differ between the cases, so they name the case that failed.
        SCOPED_TRACE(c.limits.entries);
        SmallFileCache cache(c.limits, farFuture);
        for (size_t i = 0; i < c.files; ++i) {
            const std::string name = path("f") + std::to_string(i);
            writeFile(name, std::string(c.bytesEach, char('a' + i)));
            const OpenFile file = cache.open(name);
            // Every new file is still held, so making room means letting older entries go rather
            // than refusing the newcomer.
            EXPECT_EQ(heldText(file), std::string(c.bytesEach, char('a' + i)));
            EXPECT_LE(cache.entries(), c.limits.entries);
            EXPECT_LE(cache.bytes(), c.limits.totalBytes);
        }
        // The bounds must be kept by dropping entries, not by emptying the cache.
        EXPECT_GT(cache.entries(), 0u);
    }
}

}  // namespace
}  // namespace files
