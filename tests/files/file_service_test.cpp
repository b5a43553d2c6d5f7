#include "files/file_service.h"

#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "fake_writer.h"
#include "files/ranges.h"
#include "mime/extension_table.h"

namespace files {
namespace {

namespace fs = std::filesystem;
using testing::Reply;

constexpr int64_t fixtureTime = 1700000000;
constexpr const char* fixtureDate = "Tue, 14 Nov 2023 22:13:20 GMT";
constexpr const char* otherDate = "Tue, 14 Nov 2023 22:13:19 GMT";

std::string content100() {
    std::string s;
    for (int i = 0; i < 100; ++i) s.push_back(char('a' + i % 26));
    return s;
}

std::string bigContent() {
    std::string s;
    for (int i = 0; i < 200000; ++i) s.push_back(char(i % 251));
    return s;
}

void setTime(const fs::path& path, int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    setTime(path, fixtureTime);
}

const std::string textType = "text/plain; charset=us-ascii";
const std::string htmlType = "text/html; charset=utf-8";

// The service gets its types from this table, not the machine's: the
// built-ins, and for ".txt" a charset that neither a system table nor the
// file's first bytes would give.
std::string_view fixtureTypeFor(std::string_view extension) {
    static const mime::ExtensionTable table = [] {
        mime::ExtensionTable types;
        types.add(".txt", textType);
        return types;
    }();
    return table.lookup(extension);
}

// The tree under the static root, built once for the suite:
//   a.txt (100 bytes)  empty.txt  epoch.txt (mtime at the epoch)
//   page (HTML without extension)  secret.txt (mode 000)  loop -> loop  fifo
//   docs/index.html  list/{A.txt, b.txt, c d/, x&y, a:b}
//   odd/{p%41/, a?b/, x#y/, javascript:x/, c%d.txt, q?.txt, javascript:y}
//   big.txt (200,000 bytes)
class FileServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/files-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = new fs::path(tmpl);
        fs::permissions(*root_, fs::perms(0755));
        const fs::path& r = *root_;
        writeFile(r / "a.txt", content100());
        writeFile(r / "empty.txt", "");
        writeFile(r / "epoch.txt", "old");
        setTime(r / "epoch.txt", 0);
        writeFile(r / "page", "<html><body>hello</body></html>");
        writeFile(r / "secret.txt", "secret");
        fs::permissions(r / "secret.txt", fs::perms::none);
        fs::create_symlink("loop", r / "loop");
        ASSERT_EQ(::mkfifo((r / "fifo").c_str(), 0644), 0);
        fs::create_directory(r / "docs");
        writeFile(r / "docs" / "index.html", "<h1>docs</h1>");
        fs::create_directory(r / "list");
        for (const char* name : {"b.txt", "A.txt", "x&y", "a:b"}) writeFile(r / "list" / name, "");
        fs::create_directory(r / "list" / "c d");
        setTime(r / "list", fixtureTime);
        fs::create_directory(r / "odd");
        for (const char* name : {"p%41", "a?b", "x#y", "javascript:x"}) {
            fs::create_directory(r / "odd" / name);
        }
        for (const char* name : {"c%d.txt", "q?.txt", "javascript:y"}) writeFile(r / "odd" / name, "");
        writeFile(r / "big.txt", bigContent());
    }

    static void TearDownTestSuite() {
        fs::remove_all(*root_);
        delete root_;
    }

    using Fields = std::initializer_list<std::pair<const char*, const char*>>;

    static http::Request makeRequest(std::string path, Fields fields = {}, const char* method = "GET") {
        http::Request request;
        request.method = method;
        const size_t q = path.find('?');
        if (q != std::string::npos) {
            request.url.query = path.substr(q);
            path.resize(q);
        }
        request.url.path = path;
        for (const auto& [name, value] : fields) request.header.add(name, value);
        return request;
    }

    static Reply get(std::string path, Fields fields = {}, const char* method = "GET") {
        return serve(makeRequest(std::move(path), fields, method));
    }

    static http::Handler service() { return fileService(root_->string(), fixtureTypeFor); }

    static Reply serve(http::Request request) { return testing::serve(service(), std::move(request)); }

    static fs::path* root_;
};

fs::path* FileServiceTest::root_ = nullptr;

TEST_F(FileServiceTest, Redirects) {
    // clang-format off
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "./"},
        {"/missing/index.html", "./"},
        {"/docs/index.html?v=2", "./?v=2"},
        {"/docs", "docs/"},
        {"/docs?a=1", "docs/?a=1"},
        {"docs", "docs/"},
        {"/a.txt/", "../a.txt"},
        {"/a.txt//?x", "../a.txt?x"},
    };
    // clang-format on
    for (const auto& [path, location] : cases) {
        SCOPED_TRACE(path);
        const Reply r = get(path);
        EXPECT_EQ(r.status, 301);
        EXPECT_EQ(r.field("Location"), location);
        EXPECT_FALSE(r.has("Content-Type"));
        EXPECT_EQ(r.body, "");
    }
}

// The target is relative, so the browser resolves it against the request
// path as sent: it must be escaped for the name to survive.
TEST_F(FileServiceTest, RedirectTargetsAreEscaped) {
    struct Case {
        const char* path;  // decoded
        const char* query;
        std::string_view location;
    };
    const Case cases[] = {
        {"/odd/p%41", "", "p%2541/"},
        {"/odd/a?b", "", "a%3Fb/"},
        {"/odd/x#y", "", "x%23y/"},
        {"/odd/javascript:x", "", "./javascript:x/"},
        {"/odd/javascript:x", "?v=1", "./javascript:x/?v=1"},
        {"/odd/a?b", "?q", "a%3Fb/?q"},
        {"/odd/c%d.txt/", "?x", "../c%25d.txt?x"},
        {"/odd/q?.txt/", "", "../q%3F.txt"},
        {"/odd/javascript:y/", "", "../javascript:y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        http::Request request;
        request.method = "GET";
        request.url.path = c.path;
        request.url.query = c.query;
        const Reply r = serve(std::move(request));
        EXPECT_EQ(r.status, 301);
        EXPECT_EQ(r.field("Location"), c.location);
    }
}

TEST_F(FileServiceTest, FailureClasses) {
    const std::string longName(300, 'x');
    const std::pair<std::string, int> cases[] = {
        {"/missing", 404},
        {"/a.txt/b", 404},             // through a regular file
        {"/docs/../../a.txt/b", 404},  // cleaned first; never above the root
        {"/a\\b", 500},
        {std::string("/a.txt\0x", 8), 500},
        {"/loop", 500},
        {"/" + longName, 500},
    };
    for (const auto& [path, status] : cases) {
        SCOPED_TRACE(path);
        const Reply r = get(path);
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.body, status == 404 ? "404 page not found\n" : "500 Internal Server Error\n");
        EXPECT_EQ(r.field("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.field("X-Content-Type-Options"), "nosniff");
        EXPECT_FALSE(r.has("Content-Length"));
    }
}

TEST_F(FileServiceTest, AccessDenied) {
    // Root reads any file, so the request is made by an unprivileged child.
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
            const Reply r = get("/secret.txt");
            ::_exit(r.status == 403 && r.body == "403 Forbidden\n" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(FileServiceTest, WholeFile) {
    const Reply r = get("/a.txt");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.field("Content-Type"), textType);
    EXPECT_EQ(r.field("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.field("Content-Length"), "100");
    EXPECT_EQ(r.field("Last-Modified"), fixtureDate);
    EXPECT_EQ(r.body, content100());
}

TEST_F(FileServiceTest, EmptyFileAndEpochTime) {
    const Reply empty = get("/empty.txt");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.field("Content-Length"), "0");
    EXPECT_EQ(empty.body, "");

    const Reply epoch = get("/epoch.txt");
    EXPECT_EQ(epoch.status, 200);
    EXPECT_FALSE(epoch.has("Last-Modified"));
    EXPECT_EQ(epoch.body, "old");
}

TEST_F(FileServiceTest, SniffedTypeKeepsTheWholeBody) {
    const std::string page = "<html><body>hello</body></html>";
    const Reply r = get("/page");
    EXPECT_EQ(r.field("Content-Type"), htmlType);
    EXPECT_EQ(r.body, page);
}

// Sniffing reads at an offset, which a pipe cannot do.
TEST_F(FileServiceTest, UntypedPipe) {
    const Reply r = get("/fifo");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "seeker can't seek\n");
}

TEST_F(FileServiceTest, DirectoryIndex) {
    const Reply r = get("/docs/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.field("Content-Type"), htmlType);
    EXPECT_EQ(r.field("Content-Length"), "13");
    EXPECT_EQ(r.body, "<h1>docs</h1>");
}

TEST_F(FileServiceTest, Listing) {
    const Reply r = get("/list/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.field("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.field("Last-Modified"), fixtureDate);
    EXPECT_EQ(r.body,
              "<pre>\n"
              "<a href=\"A.txt\">A.txt</a>\n"
              "<a href=\"./a:b\">a:b</a>\n"
              "<a href=\"b.txt\">b.txt</a>\n"
              "<a href=\"c%20d/\">c d/</a>\n"
              "<a href=\"x&y\">x&amp;y</a>\n"
              "</pre>\n");
}

TEST_F(FileServiceTest, IfModifiedSince) {
    const Reply file = get("/a.txt", {{"If-Modified-Since", fixtureDate}});
    EXPECT_EQ(file.status, 304);
    EXPECT_EQ(file.field("Last-Modified"), fixtureDate);
    EXPECT_FALSE(file.has("Content-Type"));
    EXPECT_FALSE(file.has("Content-Length"));
    EXPECT_EQ(file.body, "");

    const Reply post = get("/a.txt", {{"If-Modified-Since", fixtureDate}}, "POST");
    EXPECT_EQ(post.status, 200);
    EXPECT_EQ(post.body, content100());

    // A directory's Last-Modified is set only after the check.
    const Reply dir = get("/list/", {{"If-Modified-Since", fixtureDate}});
    EXPECT_EQ(dir.status, 304);
    EXPECT_FALSE(dir.has("Last-Modified"));
    EXPECT_EQ(get("/list/", {{"If-Modified-Since", otherDate}}).status, 200);
}

TEST_F(FileServiceTest, EntityTagFields) {
    const std::pair<const char*, int> noneMatchStar[] = {{"GET", 304}, {"HEAD", 304}, {"POST", 412}};
    for (const auto& [method, status] : noneMatchStar) {
        SCOPED_TRACE(method);
        const Reply r = get("/a.txt", {{"If-None-Match", "*"}}, method);
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.field("Last-Modified"), fixtureDate);
        EXPECT_FALSE(r.has("Content-Length"));
        EXPECT_EQ(r.body, "");
    }
    const Reply tags =
        get("/a.txt", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}});
    EXPECT_EQ(tags.status, 200);
    EXPECT_EQ(get("/a.txt", {{"If-Match", "\"x\""}}).status, 412);
    EXPECT_EQ(get("/a.txt", {{"If-Match", "*"}}).status, 200);
}

TEST_F(FileServiceTest, RangeTable) {
    struct Case {
        const char* range;
        int status;
        const char* contentRange;  // "" when absent
        int first;
        int length;
    };
    const Case cases[] = {
        {"bytes=0-0", 206, "bytes 0-0/100", 0, 1},
        {"bytes=-5", 206, "bytes 95-99/100", 95, 5},
        {"bytes=90-", 206, "bytes 90-99/100", 90, 10},
        {"bytes=50-500", 206, "bytes 50-99/100", 50, 50},
        {"bytes=100-,0-9", 206, "bytes 0-9/100", 0, 10},
        {"bytes=0-99,0-99", 200, "", 0, 100},
        {"bytes=,", 200, "", 0, 100},
    };
    const std::string content = content100();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        const Reply r = get("/a.txt", {{"Range", c.range}});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.field("Content-Range"), c.contentRange);
        EXPECT_EQ(r.field("Content-Length"), std::to_string(c.length));
        EXPECT_EQ(r.field("Accept-Ranges"), "bytes");
        EXPECT_EQ(r.field("Content-Type"), textType);
        EXPECT_EQ(r.body, content.substr(size_t(c.first), size_t(c.length)));
    }
}

TEST_F(FileServiceTest, UnsatisfiableRanges) {
    struct Case {
        const char* path;
        const char* range;
        const char* body;
        const char* contentRange;
    };
    const Case cases[] = {
        {"/a.txt", "bytes=100-", "invalid range: failed to overlap\n", "bytes */100"},
        {"/a.txt", "bytes=-0", "invalid range: failed to overlap\n", "bytes */100"},
        {"/empty.txt", "bytes=-5", "invalid range: failed to overlap\n", "bytes */0"},
        {"/a.txt", "bytes=5-3", "invalid range\n", ""},
        {"/a.txt", "items=0-1", "invalid range\n", ""},
        {"/a.txt", "bytes=a-b", "invalid range\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        const Reply r = get(c.path, {{"Range", c.range}});
        EXPECT_EQ(r.status, 416);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.field("Content-Range"), c.contentRange);
        EXPECT_EQ(r.field("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.field("Last-Modified"), fixtureDate);
        EXPECT_FALSE(r.has("Accept-Ranges"));
        EXPECT_FALSE(r.has("Content-Length"));
    }
}

TEST_F(FileServiceTest, MultipartBody) {
    const Reply r = get("/a.txt", {{"Range", "bytes=0-9,20-29"}});
    ASSERT_EQ(r.status, 206);
    const std::string type(r.field("Content-Type"));
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_TRUE(type.starts_with(prefix)) << type;
    const std::string boundary = type.substr(prefix.size());
    EXPECT_EQ(boundary.size(), 60u);
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_FALSE(r.has("Content-Range"));

    const std::string content = content100();
    const std::string expected = "--" + boundary + "\r\nContent-Range: bytes 0-9/100\r\nContent-Type: " + textType +
                                 "\r\n\r\n" + content.substr(0, 10) + "\r\n--" + boundary +
                                 "\r\nContent-Range: bytes 20-29/100\r\nContent-Type: " + textType + "\r\n\r\n" +
                                 content.substr(20, 10) + "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(r.body, expected);
    EXPECT_EQ(r.field("Content-Length"), std::to_string(expected.size()));

    const Reply again = get("/a.txt", {{"Range", "bytes=0-9,20-29"}});
    EXPECT_NE(again.field("Content-Type"), type);
}

// "first-last"
std::string positions(const ByteRange& r) { return std::to_string(r.first) + "-" + std::to_string(r.last()); }

std::string rangeValue(const std::vector<ByteRange>& ranges) {
    std::string value = "bytes=";
    for (const ByteRange& r : ranges) value += positions(r) + ",";
    value.pop_back();
    return value;
}

// `count` ranges of `length` bytes, `step` bytes apart from the start.
std::vector<ByteRange> spaced(int count, int64_t step, int64_t length) {
    std::vector<ByteRange> ranges;
    for (int i = 0; i < count; ++i) ranges.push_back({i * step, length});
    return ranges;
}

// A multipart body written out from the parts' places in `content`.
std::string partsOf(const std::string& content, std::string_view type, std::string_view boundary,
                    const std::vector<ByteRange>& ranges) {
    const std::string size = std::to_string(content.size());
    std::string body;
    for (const ByteRange& r : ranges) {
        body += (body.empty() ? "--" : "\r\n--") + std::string(boundary);
        body += "\r\nContent-Range: bytes " + positions(r) + "/" + size;
        body += "\r\nContent-Type: " + std::string(type) + "\r\n\r\n";
        body += content.substr(size_t(r.first), size_t(r.length));
    }
    return body + "\r\n--" + std::string(boundary) + "--\r\n";
}

// Gathering parts into batches changes no byte: many small parts, parts of
// about a batch, parts in between runs of small ones.
TEST_F(FileServiceTest, MultipartBodiesInBatches) {
    std::vector<ByteRange> longRun = spaced(1000, 150, 60);
    longRun.insert(longRun.begin() + 500, ByteRange{1000, 100000});
    longRun.push_back({199999, 1});
    const std::pair<const char*, std::vector<ByteRange>> cases[] = {
        {"many small", spaced(3000, 61, 3)},
        {"large between small", {{5, 1}, {1000, 100000}, {7, 2}, {150000, 50000}, {199999, 1}}},
        {"about a batch", {{0, 65537}, {3, 4}, {80000, 65536}, {65535, 65535}}},
        {"large inside a long run", longRun},
    };
    const std::string content = bigContent();
    for (const auto& [name, ranges] : cases) {
        SCOPED_TRACE(name);
        const Reply r = get("/big.txt", {{"Range", rangeValue(ranges).c_str()}});
        ASSERT_EQ(r.status, 206);
        const std::string_view type = r.field("Content-Type");
        const std::string_view boundary = type.substr(type.find('=') + 1);
        const std::string expected = partsOf(content, textType, boundary, ranges);
        EXPECT_EQ(r.field("Content-Length"), std::to_string(expected.size()));
        EXPECT_TRUE(r.body == expected) << "body of " << r.body.size() << " bytes";
    }
}

asio::awaitable<void> serveThenMark(const http::Handler& handler, testing::FakeWriter& writer, http::Request& request,
                                    bool& done) {
    co_await handler(writer, request);
    done = true;
}

// Thousands of one-byte parts go out in a few writes, and work queued behind
// the reply on the same thread runs before the reply is done.
TEST_F(FileServiceTest, ManyRangesLetTheThreadServeOthers) {
    const std::vector<ByteRange> ranges(5000, ByteRange{0, 1});
    http::Request request = makeRequest("/big.txt", {{"Range", rangeValue(ranges).c_str()}});
    const http::Handler handler = service();
    testing::FakeWriter writer;
    asio::io_context io;
    bool done = false;
    bool doneWhenProbed = true;
    asio::co_spawn(io, serveThenMark(handler, writer, request, done), asio::detached);
    asio::post(io, [&] { doneWhenProbed = done; });
    io.run();
    EXPECT_TRUE(done);
    EXPECT_FALSE(doneWhenProbed);
    EXPECT_LT(writer.calls(), ranges.size() / 50);
    const Reply r = writer.finish();
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.field("Content-Length"), std::to_string(r.body.size()));
}

// A refused write ends the body where it failed, whichever write it is.
TEST_F(FileServiceTest, RefusedWriteEndsTheMultipartBody) {
    std::vector<ByteRange> ranges = spaced(1000, 150, 60);
    ranges.insert(ranges.begin() + 500, ByteRange{1000, 100000});
    const http::Request request = makeRequest("/big.txt", {{"Range", rangeValue(ranges).c_str()}});
    const http::Handler handler = service();
    testing::FakeWriter whole;
    const size_t length = testing::serve(handler, request, whole).body.size();
    ASSERT_GT(whole.calls(), 2u);
    for (size_t n = 1; n <= whole.calls(); ++n) {
        SCOPED_TRACE(n);
        testing::FakeWriter writer;
        writer.failFrom(n);
        const Reply r = testing::serve(handler, request, writer);
        EXPECT_EQ(writer.calls(), n);
        EXPECT_LT(r.body.size(), length);
    }
}

TEST_F(FileServiceTest, IfRange) {
    const Reply same = get("/a.txt", {{"Range", "bytes=0-9"}, {"If-Range", fixtureDate}});
    EXPECT_EQ(same.status, 206);
    EXPECT_EQ(same.body, content100().substr(0, 10));

    for (const char* ifRange : {otherDate, "\"tag\""}) {
        SCOPED_TRACE(ifRange);
        const Reply r = get("/a.txt", {{"Range", "bytes=0-9"}, {"If-Range", ifRange}});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, content100());
    }
    const Reply head = get("/a.txt", {{"Range", "bytes=0-9"}, {"If-Range", otherDate}}, "HEAD");
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.field("Content-Range"), "bytes 0-9/100");
}

TEST_F(FileServiceTest, HeadHasTheHeadOfGet) {
    for (const char* range : {"", "bytes=0-9", "bytes=0-9,20-29"}) {
        SCOPED_TRACE(range);
        const Reply g = get("/a.txt", {{"Range", range}});
        const Reply h = get("/a.txt", {{"Range", range}}, "HEAD");
        EXPECT_EQ(h.status, g.status);
        EXPECT_EQ(h.body, "");
        // A multipart boundary is new for each reply; its length is fixed.
        const bool multipart = std::string_view(range).find(',') != std::string_view::npos;
        auto comparable = [&](const Reply& r) {
            std::vector<std::pair<std::string, std::string>> fields;
            for (const auto& f : r.fields.fields()) {
                if (!multipart || f.name != "Content-Type") fields.emplace_back(f.name, f.value);
            }
            return fields;
        };
        EXPECT_EQ(comparable(h), comparable(g));
    }
}

size_t openDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST_F(FileServiceTest, EveryReplyClosesItsFiles) {
    const size_t before = openDescriptors();
    for (const char* path : {"/", "/a.txt", "/docs/", "/docs", "/list/", "/a.txt/", "/a.txt/b", "/missing", "/loop",
                             "/page", "/index.html"}) {
        for (const char* range : {"", "bytes=0-0", "bytes=1-2,4-5", "bytes=x", "bytes=900-"}) {
            (void)get(path, {{"Range", range}});
            (void)get(path, {{"If-None-Match", "*"}, {"Range", range}});
            (void)get(path, {{"If-Match", "\"x\""}}, "HEAD");
        }
    }
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace files
