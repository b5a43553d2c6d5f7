#include "files/small_file_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "http/date.h"
#include "http/file_source.h"

namespace files {

namespace {

using Identity = SmallFileCache::Identity;

// Seconds a file must have stood unchanged before its bytes are kept.
constexpr int64_t settleSeconds = 2;

bool same(const FileTime& a, const FileTime& b) { return a.seconds == b.seconds && a.nanos == b.nanos; }

bool same(const Identity& a, const Identity& b) {
    return a.device == b.device && a.inode == b.inode && a.mode == b.mode && a.size == b.size &&
           same(a.modified, b.modified) && same(a.changed, b.changed);
}

// The file at `path` under `dirfd` (or `dirfd` itself, with AT_EMPTY_PATH),
// following links as an open does; false when it cannot be examined.
bool examine(int dirfd, const char* path, int flags, Identity& out) {
    struct statx st;
    constexpr unsigned wanted = STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;
    if (::statx(dirfd, path, flags | AT_STATX_SYNC_AS_STAT, wanted, &st) != 0) return false;
    if ((st.stx_mask & wanted) != wanted) return false;
    out = {makedev(st.stx_dev_major, st.stx_dev_minor),
           st.stx_ino,
           st.stx_mode,
           int64_t(st.stx_size),
           {st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec},
           {st.stx_ctime.tv_sec, st.stx_ctime.tv_nsec}};
    return true;
}

// All of the file's `size` bytes, or nothing when it ended early or failed.
std::shared_ptr<const std::string> readWhole(int fd, int64_t size) {
    auto bytes = std::make_shared<std::string>(size_t(size), '\0');
    const http::FileSource source(fd);
    size_t got = 0;
    while (got < bytes->size()) {
        const auto n = source.readAt(int64_t(got), {bytes->data() + got, bytes->size() - got});
        if (!n || *n == 0) return nullptr;
        got += *n;
    }
    return bytes;
}

}  // namespace

SmallFileCache::SmallFileCache(Limits limits, int64_t (*clock)()) : limits_(limits), clock_(clock) {}

SmallFileCache& SmallFileCache::forThread() {
    thread_local SmallFileCache cache(defaultLimits, http::wallClockSeconds);
    return cache;
}

OpenFile SmallFileCache::open(const std::string& path) {
    if (const auto found = kept_.find(std::string_view(path)); found != kept_.end()) {
        Identity now;
        if (examine(AT_FDCWD, path.c_str(), 0, now) && same(now, found->second.identity)) {
            OpenFile file;
            file.info = found->second.info;
            file.held = found->second.bytes;
            return file;
        }
        drop(found);
    }
    OpenFile file = openPath(path);
    if (file) keep(path, file);
    return file;
}

// Keeps the bytes of a small, settled regular file and hands them to `file`.
void SmallFileCache::keep(const std::string& path, OpenFile& file) {
    if (file.info.isDir || size_t(file.info.size) > limits_.fileBytes) return;
    Identity identity;
    if (!examine(file.handle.get(), "", AT_EMPTY_PATH, identity) || !S_ISREG(identity.mode)) return;
    if (identity.size != file.info.size || !same(identity.modified, file.info.modified)) return;
    if (identity.changed.seconds + settleSeconds > clock_()) return;
    auto bytes = readWhole(file.handle.get(), identity.size);
    if (!bytes) return;
    makeRoom(bytes->size());
    bytes_ += bytes->size();
    kept_.emplace(path, Kept{identity, file.info, bytes});
    file.held = std::move(bytes);
}

// Drops kept files, in no particular order, until one of `size` bytes fits.
void SmallFileCache::makeRoom(size_t size) {
    while (!kept_.empty() && (kept_.size() >= limits_.entries || bytes_ + size > limits_.totalBytes)) {
        drop(kept_.begin());
    }
}

void SmallFileCache::drop(KeptMap::iterator kept) {
    bytes_ -= kept->second.bytes->size();
    kept_.erase(kept);
}

}  // namespace files
