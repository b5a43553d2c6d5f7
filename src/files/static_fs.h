// The file system under the static root: opening a clean file name with
// the failure classes the service answers with, examining an opened file,
// reading a directory. Every descriptor is owned by a FileHandle, so it is
// closed on every path out of a reply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "files/conditions.h"
#include "files/listing.h"

namespace files {

class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    ~FileHandle();

    int get() const { return fd_; }

private:
    int fd_ = -1;
};

enum class FsFailure { none, notExist, accessDenied, other };

struct FileInfo {
    std::string name;  // the last element of the opened path
    int64_t size = 0;
    FileTime modified;
    bool isDir = false;
};

struct OpenFile {
    FsFailure failure = FsFailure::none;
    FileHandle handle;  // set when failure is none
    FileInfo info;

    explicit operator bool() const { return failure == FsFailure::none; }
};

// Opens and examines the clean, "/"-rooted file name `name` under `root`.
// A name holding "\" or a NUL byte is refused as FsFailure::other before
// anything is opened. An open failure other than "does not exist" and
// "access denied" is looked at prefix by prefix: a path running through a
// file that is not a directory counts as missing.
OpenFile openFile(std::string_view root, std::string_view name);

// Every entry but "." and "..", in the order the system gives them.
Result<std::vector<DirEntry>> readDirectory(int fd);

}  // namespace files
