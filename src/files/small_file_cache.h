// Small regular files kept in memory, so that serving one again costs a
// single look at the file's metadata instead of an open, an examination, a
// copy and a close. Every use compares the file now at the path with the one
// the bytes were read from: device, inode, mode, size, and the modification
// and change times to the nanosecond; any difference reads the file afresh.
// A file changed in the last two seconds is not kept, so that a change in
// the same tick of the file system's clock, which leaves every time as it
// was, cannot hide behind kept bytes. Bounded in bytes and in entries; one
// per thread, so that no lock is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "files/static_fs.h"

namespace files {

class SmallFileCache {
public:
    struct Limits {
        size_t fileBytes;   // larger files are never kept
        size_t totalBytes;  // of all kept files
        size_t entries;
    };
    static constexpr Limits defaultLimits{32768, 1048576, 256};

    // `clock` gives seconds since the epoch.
    SmallFileCache(Limits limits, int64_t (*clock)());

    // What openPath gives for `path`, with the bytes held when the file is
    // small enough to keep.
    OpenFile open(const std::string& path);

    size_t entries() const { return kept_.size(); }
    size_t bytes() const { return bytes_; }

    // The calling thread's cache, with the default limits and the wall clock.
    static SmallFileCache& forThread();

    // Everything the comparison looks at.
    struct Identity {
        uint64_t device = 0;
        uint64_t inode = 0;
        uint32_t mode = 0;
        int64_t size = 0;
        FileTime modified;
        FileTime changed;
    };

private:
    struct Kept {
        Identity identity;
        FileInfo info;
        std::shared_ptr<const std::string> bytes;
    };
    struct PathHash {
        using is_transparent = void;
        size_t operator()(std::string_view path) const { return std::hash<std::string_view>()(path); }
    };

    using KeptMap = std::unordered_map<std::string, Kept, PathHash, std::equal_to<>>;

    void keep(const std::string& path, OpenFile& file);
    void makeRoom(size_t size);
    void drop(KeptMap::iterator kept);

    Limits limits_;
    int64_t (*clock_)();
    KeptMap kept_;
    size_t bytes_ = 0;
};

}  // namespace files
