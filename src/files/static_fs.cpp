/*
 * Opens names under the static root and reads directories with POSIX calls. openFile cleans the
 * joined path, opens it read-only and fills FileInfo from fstat, turning errno into the failure
 * classes the service answers with. readDirectory walks a duplicate of an open directory
 * descriptor. FileHandle closes its descriptor on destruction and on move-assignment.
 */
#include "files/static_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "http/path.h"
#include "os/system_message.h"

namespace files {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        // The descriptor already held is closed before taking the other's; the other is left at
        // -1, so its destructor closes nothing.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

FsFailure classify(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR: return FsFailure::notExist;
    case EACCES:
    case EPERM: return FsFailure::accessDenied;
    default: return FsFailure::other;
    }
}

// An open failure of an unknown class: a prefix of `path` that exists but
// is not a directory makes the name missing; otherwise the failure stands.
FsFailure classifyByPrefixes(const std::string& path, FsFailure failure) {
    // Tries each prefix that ends before a slash after the first character, then the whole path.
    // For "/srv/a.txt/b", "/srv" is a directory, but "/srv/a.txt" is a file, so the result is
    // notExist.
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string prefix = path.substr(0, end);
        struct stat st;
        if (::stat(prefix.c_str(), &st) != 0) return failure;
        if (!S_ISDIR(st.st_mode)) return FsFailure::notExist;
        if (end == std::string::npos) return failure;
    }
}

std::string_view lastElement(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

OpenFile openFile(std::string_view root, std::string_view name) {
    OpenFile file;
    if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
        file.failure = FsFailure::other;
        return file;
    }
    std::string joined(root);
    joined += '/';
    joined += http::cleanPath(std::string("/") + std::string(name));
    const std::string path = http::cleanPath(joined);

    // Non-blocking, so that opening a FIFO under the root cannot hold up the
    // thread; regular files and directories are not affected.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const FsFailure failure = classify(errno);
        file.failure = failure == FsFailure::other ? classifyByPrefixes(path, failure) : failure;
        return file;
    }
    // Once the handle owns the descriptor, the early return after a failed fstat still closes it.
    file.handle = FileHandle(fd);

    struct stat st;
    if (::fstat(fd, &st) != 0) {
        file.failure = classify(errno);
        return file;
    }
    file.info.name = lastElement(path);
    file.info.size = st.st_size;
    file.info.modified = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    file.info.isDir = S_ISDIR(st.st_mode);
    return file;
}

Result<std::vector<DirEntry>> readDirectory(int fd) {
    // fdopendir takes over the descriptor it is given, and closedir closes it, so a duplicate is
    // used to leave the caller's fd open.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return failure(systemMessage(errno));
    DIR* dir = ::fdopendir(own);
    if (dir == nullptr) {
        const int error = errno;
        ::close(own);
        return failure(systemMessage(error));
    }
    std::vector<DirEntry> entries;
    // readdir returns null both at the end and on error, so errno is reset before each call; a
    // non-zero value afterwards means a failure.
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") {
            bool isDir = e->d_type == DT_DIR;
            struct stat st;
            // When the file system gives no type, fstatat without following links decides. A link
            // is then not counted as a directory, and a failed fstatat leaves the entry marked as
            // not a directory.
            if (e->d_type == DT_UNKNOWN && ::fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                isDir = S_ISDIR(st.st_mode);
            }
            entries.push_back({std::string(name), isDir});
        }
        errno = 0;
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0) return failure(systemMessage(error));
    return entries;
}

}  // namespace files
