// Serve: request path to file name, the serving order, preconditions,
// content type, ranges and the body copy. File bodies go out through the
// reply writer's sendFile: a small file from the bytes of the one read that
// took it, others straight from the file, but for the small parts of a
// multipart body, which are gathered into batches.
#include "files/file_service.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <memory>
#include <optional>
#include <vector>

#include "files/conditions.h"
#include "files/listing.h"
#include "files/multipart.h"
#include "files/ranges.h"
#include "files/static_fs.h"
#include "http/date.h"
#include "http/path.h"
#include "http/plain_error.h"
#include "mime/mime.h"

namespace files {

namespace {

using http::HeaderMap;
using http::ReplyWriter;
using http::Request;

// The last path element once trailing "/" are removed.
std::string lastElement(std::string_view path) {
    while (path.ends_with('/')) path.remove_suffix(1);
    return std::string(path.substr(path.rfind('/') + 1));
}

void localRedirect(ReplyWriter& w, const Request& r, std::string target) {
    const std::string_view query = r.url.rawQuery();
    if (!query.empty()) {
        target += '?';
        target += query;
    }
    w.replyHeader().set("Location", target);
    w.sendStatus(301);
}

void sendNotModified(ReplyWriter& w) {
    HeaderMap& h = w.replyHeader();
    h.remove("Content-Type");
    h.remove("Content-Length");
    w.sendStatus(304);
}

asio::awaitable<void> sendFailure(ReplyWriter& w, FsFailure failure) {
    switch (failure) {
    case FsFailure::notExist: co_await http::plainError(w, "404 page not found", 404); break;
    case FsFailure::accessDenied: co_await http::plainError(w, "403 Forbidden", 403); break;
    default: co_await http::plainError(w, "500 Internal Server Error", 500); break;
    }
}

void setLastModified(HeaderMap& h, FileTime modified) {
    char date[http::httpDateSize];
    http::formatHttpDate(modified.seconds, date);
    h.set("Last-Modified", std::string_view(date, sizeof date));
}

void setNumber(HeaderMap& h, std::string_view name, int64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    h.set(name, std::string_view(digits, size_t(end - digits)));
}

asio::awaitable<void> serveDirectory(ReplyWriter& w, const Request& r, const OpenFile& dir) {
    const Condition modified = checkIfModifiedSince(r.method, r.header.get("If-Modified-Since"), dir.info.modified);
    if (modified == Condition::fails) {
        sendNotModified(w);
        co_return;
    }
    setLastModified(w.replyHeader(), dir.info.modified);

    auto entries = readDirectory(dir.handle.get());
    if (!entries) {
        co_await http::plainError(w, "Error reading directory", 500);
        co_return;
    }
    sortEntries(*entries);
    w.replyHeader().set("Content-Type", "text/html; charset=utf-8");
    if (!co_await w.writeBody(listingHead)) co_return;
    std::string line;
    for (const DirEntry& entry : *entries) {
        formatListingLine(line, entry);
        if (!co_await w.writeBody(line)) co_return;
    }
    (void)co_await w.writeBody(listingTail);
}

// The bytes a type is detected from, at most.
constexpr size_t sniffSize = 512;

// Detects the type from the first bytes; false when the file cannot be
// read at an offset (a pipe, a terminal), which the body copy relies on.
bool sniffType(const http::FileSource& file, std::string_view& type) {
    char head[sniffSize];
    size_t got = 0;
    while (got < sizeof head) {
        const auto n = file.readAt(int64_t(got), {head + got, sizeof head - got});
        if (!n) return false;
        if (*n == 0) break;
        got += *n;
    }
    type = mime::sniffContentType(std::string_view(head, got));
    return true;
}

// A file no larger than the connection's output buffer is read with one
// read, its type is detected from those bytes, and it leaves in the same
// write as the head, in place of a read for the type, a write of the head
// and a copy from the file.
constexpr size_t oneReadSize = 4096;

// Room for one such read, reused by the thread's later requests. Other
// replies on the thread run while one is being sent, so each reply takes a
// buffer of its own and gives it back when it is done.
class OneReadBuffer {
public:
    OneReadBuffer() : bytes_(take()) {}
    ~OneReadBuffer() { giveBack(std::move(bytes_)); }
    OneReadBuffer(const OneReadBuffer&) = delete;
    OneReadBuffer& operator=(const OneReadBuffer&) = delete;

    // What one read from the file's start gives; nothing when it fails.
    std::optional<std::string_view> read(const http::FileSource& file) {
        const auto n = file.readAt(0, {bytes_.get(), oneReadSize});
        if (!n) return std::nullopt;
        return std::string_view(bytes_.get(), *n);
    }

private:
    using Bytes = std::unique_ptr<char[]>;
    // Buffers a thread keeps for its next replies.
    static constexpr size_t spareLimit = 16;

    static std::vector<Bytes>& spare() {
        thread_local std::vector<Bytes> buffers;
        return buffers;
    }
    static Bytes take() {
        std::vector<Bytes>& buffers = spare();
        if (buffers.empty()) return std::make_unique_for_overwrite<char[]>(oneReadSize);
        Bytes bytes = std::move(buffers.back());
        buffers.pop_back();
        return bytes;
    }
    static void giveBack(Bytes bytes) {
        if (spare().size() < spareLimit) spare().push_back(std::move(bytes));
    }

    Bytes bytes_;
};

// Part headers and the bytes of small parts are gathered into batches of
// about this size, so that thousands of tiny ranges cost a few writes
// rather than two per part.
constexpr size_t batchSize = 64 * 1024;

// Lets the thread's other connections run between slices of a long body.
asio::awaitable<void> yieldThread() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Appends the bytes of `range`; false when the file fails or ends early,
// with what could be read appended.
bool appendFileBytes(std::string& out, const http::FileSource& file, ByteRange range) {
    const size_t start = out.size();
    out.resize(start + size_t(range.length));
    size_t got = 0;
    while (got < size_t(range.length)) {
        const std::span<char> rest(out.data() + start + got, size_t(range.length) - got);
        const auto n = file.readAt(range.first + int64_t(got), rest);
        if (!n || *n == 0) {
            out.resize(start + got);
            return false;
        }
        got += *n;
    }
    return true;
}

// In bounded slices: a batch goes out with one write, a large part straight
// from the file, and other work on the thread runs in between. A failing
// step ends the body short of its length.
asio::awaitable<void> copyParts(ReplyWriter& w, const http::FileSource& file, const MultipartLayout& layout,
                                std::span<const ByteRange> ranges) {
    std::string batch;
    for (size_t i = 0; i < ranges.size(); ++i) {
        const ByteRange range = ranges[i];
        layout.appendPartHeader(batch, i, range);
        const bool small = range.length <= int64_t(batchSize);
        if (small && !appendFileBytes(batch, file, range)) {
            (void)co_await w.writeBody(batch);
            co_return;
        }
        if (small && batch.size() < batchSize) continue;
        if (!co_await w.writeBody(batch)) co_return;
        if (!small) {
            const auto sent = co_await w.sendFile(file, range.first, range.length);
            if (!sent || *sent != range.length) co_return;
        }
        batch.clear();
        co_await yieldThread();
    }
    batch += layout.closing();
    (void)co_await w.writeBody(batch);
}

asio::awaitable<void> serveContent(ReplyWriter& w, const Request& r, const OpenFile& file, TypeForExtension typeFor) {
    HeaderMap& h = w.replyHeader();
    const FileInfo& info = file.info;
    http::FileSource source(file.handle.get());
    if (!info.modified.isZero() && !info.modified.isEpoch()) setLastModified(h, info.modified);

    const ConditionalFields fields{r.header.get("If-Match"), r.header.get("If-Unmodified-Since"),
                                   r.header.get("If-None-Match"), r.header.get("If-Modified-Since"),
                                   r.header.get("If-Range")};
    const Verdict verdict = evaluatePreconditions(fields, r.method, info.modified);
    if (verdict.outcome == Outcome::preconditionFailed) {
        w.sendStatus(412);
        co_return;
    }
    if (verdict.outcome == Outcome::notModified) {
        sendNotModified(w);
        co_return;
    }

    std::string_view type = typeFor(mime::extensionOf(info.name));
    std::optional<OneReadBuffer> buffer;
    std::optional<http::FileSource> held;
    if (info.size <= int64_t(oneReadSize) && (type.empty() || r.method != "HEAD")) {
        // A failed read leaves the file to be read as a larger one is. A file
        // that shrank since it was examined gives fewer bytes than its
        // length, and the reply ends short, as a copy from the file would.
        if (const auto first = buffer.emplace().read(source)) {
            if (type.empty()) type = mime::sniffContentType(first->substr(0, sniffSize));
            held.emplace(first->substr(0, size_t(info.size)));
        }
    }
    if (type.empty() && !sniffType(source, type)) {
        co_await http::plainError(w, "seeker can't seek", 500);
        co_return;
    }
    h.set("Content-Type", type);

    RangeSet set = parseRange(verdict.rangeApplies ? r.header.get("Range") : "", info.size);
    if (set.status == RangeStatus::malformed) {
        co_await http::plainError(w, "invalid range", 416);
        co_return;
    }
    if (set.status == RangeStatus::noOverlap) {
        h.set("Content-Range", unsatisfiedRange(info.size));
        co_await http::plainError(w, "invalid range: failed to overlap", 416);
        co_return;
    }
    if (exceedsSize(set.ranges, info.size)) set.ranges.clear();

    int status = 200;
    int64_t sendFrom = 0;
    int64_t sendLength = info.size;
    std::optional<MultipartLayout> multipart;
    if (set.ranges.size() == 1) {
        const ByteRange range = set.ranges.front();
        status = 206;
        sendFrom = range.first;
        sendLength = range.length;
        h.set("Content-Range", contentRange(range, info.size));
    } else if (set.ranges.size() > 1) {
        auto boundary = randomBoundary();
        if (!boundary) {
            co_await http::plainError(w, "500 Internal Server Error", 500);
            co_return;
        }
        status = 206;
        multipart.emplace(std::move(*boundary), type, info.size);
        sendLength = multipart->bodyLength(set.ranges);
        h.set("Content-Type", multipart->contentType());
    }
    h.set("Accept-Ranges", "bytes");
    setNumber(h, "Content-Length", sendLength);
    w.sendStatus(status);
    if (r.method == "HEAD") co_return;

    if (multipart) {
        // The parts' producer may outlive this reply by a read; it reads the
        // file, never bytes held in this frame.
        co_await copyParts(w, source, *multipart, set.ranges);
    } else {
        (void)co_await w.sendFile(held ? *held : source, sendFrom, sendLength);
    }
}

std::string indexName(const std::string& dirName) { return (dirName == "/" ? std::string() : dirName) + "/index.html"; }

asio::awaitable<void> serve(const std::string& root, TypeForExtension typeFor, ReplyWriter& w, Request& r) {
    std::string& path = r.url.path;
    if (!path.starts_with('/')) path.insert(0, 1, '/');
    if (path.ends_with("/index.html")) {
        localRedirect(w, r, "./");
        co_return;
    }
    const std::string name = http::cleanPath(path);
    OpenFile file = openFile(root, name);
    if (!file) {
        co_await sendFailure(w, file.failure);
        co_return;
    }
    if (file.info.isDir != path.ends_with('/')) {
        // Escaped as a listing's link is, so that the name's "%", "?", "#" or
        // a "scheme:" look-alike stay bytes of the name.
        const std::string element = lastElement(path);
        std::string target;
        appendEntryLink(target, file.info.isDir ? element + "/" : "../" + element);
        localRedirect(w, r, std::move(target));
        co_return;
    }
    if (file.info.isDir) {
        OpenFile index = openFile(root, indexName(name));
        if (index) file = std::move(index);
    }
    if (file.info.isDir) {
        co_await serveDirectory(w, r, file);
    } else {
        co_await serveContent(w, r, file, typeFor);
    }
}

}  // namespace

http::Handler fileService(std::string root, TypeForExtension typeFor) {
    return [root = std::move(root), typeFor](ReplyWriter& w, Request& r) { return serve(root, typeFor, w, r); };
}

}  // namespace files
