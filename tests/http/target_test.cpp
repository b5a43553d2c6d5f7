/*
 * Tests parseRequestTarget, which splits a request target by method into scheme, authority, host,
 * sent path, query and decoded path. Also tests requestURI, which rebuilds the text relayed
 * upstream. Three row tables cover the rebuilt URI with the decoded path, the split parts, and the
 * targets refused with an error. The last test covers the path escaper on its own.
 */
#include "http/target.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::literals;

namespace http {
namespace {

// One row holds the target as received, the text requestURI must rebuild, and the percent-decoded
// path.
struct UriRow {
    std::string_view method;
    std::string_view target;
    std::string_view uri;   // requestURI
    std::string_view path;  // decoded path
};

// Incoming target -> the request URI relayed upstream, and the path the
// router matches.
const UriRow uriRows[] = {
    {"GET", "/api/users", "/api/users", "/api/users"},
    {"GET", "/api/users?id=7&name=a+b", "/api/users?id=7&name=a+b", "/api/users"},
    {"GET", "/api/users?", "/api/users?", "/api/users"},
    {"GET", "/api/files/a%2Fb", "/api/files/a%2Fb", "/api/files/a/b"},
    {"GET", "/api/files/a%2fb", "/api/files/a%2fb", "/api/files/a/b"},
    {"GET", "/api%2Fusers", "/api%2Fusers", "/api/users"},
    {"GET", "/%61pi/users", "/%61pi/users", "/api/users"},
    {"GET", "/api/caf\xC3\xA9", "/api/caf%C3%A9", "/api/caf\xC3\xA9"},
    {"GET", "/api/caf%c3%a9", "/api/caf%c3%a9", "/api/caf\xC3\xA9"},
    {"GET", "/api/\xC3\xA9%2Fx", "/api/%C3%A9/x", "/api/\xC3\xA9/x"},
    {"GET", "/api/f(1)!", "/api/f(1)!", "/api/f(1)!"},
    {"GET", "/api/a{b}", "/api/a%7Bb%7D", "/api/a{b}"},
    {"GET", "/api/100%25", "/api/100%25", "/api/100%"},
    {"GET", "/api/a#b", "/api/a%23b", "/api/a#b"},
    {"GET", "/api/a?x=1#top", "/api/a?x=1#top", "/api/a"},
    {"GET", "/api/a?#top", "/api/a?#top", "/api/a"},
    {"GET", "/api/a?x=%zz", "/api/a?x=%zz", "/api/a"},
    {"GET", "/api/a?x=1#%zz", "/api/a?x=1#%zz", "/api/a"},
    {"GET", "http://127.0.0.1:9999/api/users?id=7", "/api/users?id=7", "/api/users"},
    {"CONNECT", "/api/../x", "/api/../x", "/api/../x"},
    {"CONNECT", "127.0.0.1:9999/api/users?id=7", "/api/users?id=7", "/api/users"},
    // Once escaped anew, the bytes a kept path may carry are escaped too.
    {"GET", "/api/f(1)!{", "/api/f%281%29%21%7B", "/api/f(1)!{"},
    {"GET", "/a+b%2B", "/a+b%2B", "/a+b+"},
    {"GET", "/a%3Fb", "/a%3Fb", "/a?b"},
    {"GET", "/a%3f?q", "/a%3f?q", "/a?"},
    {"GET", "/a b%00", "/a%20b%00", "/a b\0"sv},
    {"CONNECT", "example.com:443", "/", ""},
    {"GET", "*", "*", "*"},
};

// The sent escaping is kept while it is valid, so "%2F" stays in the URI but decodes to "/" in the
// path. When the target holds a byte that must be escaped, the whole path is escaped anew from its
// decoded form, turning "\xC3\xA9%2Fx" into "%C3%A9/x". The query passes through unchecked,
// absolute-form targets lose scheme and authority, and CONNECT paths are not cleaned.
TEST(RequestTarget, RequestURIAndDecodedPath) {
    for (const UriRow& row : uriRows) {
        SCOPED_TRACE(std::string(row.method) + " " + std::string(row.target));
        Result<RequestTarget> t = parseRequestTarget(row.method, row.target);
        // ASSERT_TRUE ends the test on a refusal, so *t is read only for a parsed target.
        ASSERT_TRUE(t.ok()) << t.error().text;
        EXPECT_EQ(t->path, row.path);
        EXPECT_EQ(requestURI(*t), row.uri);
    }
}

// In each row, host is the authority without any "user@" part, sentPath is the path as sent, and
// query keeps its leading "?".
struct PartsRow {
    std::string_view method;
    std::string_view target;
    std::string_view scheme, authority, host, sentPath, query;
};

// "#" is not a delimiter here: it stays in sentPath before a "?" and in query after one. Only a
// scheme followed by "//" yields an authority. Opaque targets such as "mailto:" or "urn:" have
// neither authority nor path, and CONNECT targets are authority only.
const PartsRow partsRows[] = {
    {"GET", "/p?q", "", "", "", "/p", "?q"},
    {"GET", "/?", "", "", "", "/", "?"},
    {"GET", "//host/x", "", "", "", "//host/x", ""},  // no scheme: all path
    {"GET", "/a#b?c#d", "", "", "", "/a#b", "?c#d"},
    {"GET", "http://user:pw@host:80/p?q", "http", "user:pw@host:80", "host:80", "/p", "?q"},
    {"GET", "HTTP://Host/x", "HTTP", "Host", "Host", "/x", ""},
    {"GET", "a+b.c-d://h/x", "a+b.c-d", "h", "h", "/x", ""},
    {"GET", "http://host", "http", "host", "host", "", ""},
    {"GET", "http://host?q", "http", "host", "host", "", "?q"},
    {"GET", "http://host:/x", "http", "host:", "host:", "/x", ""},
    {"GET", "http:///x", "http", "", "", "/x", ""},
    {"GET", "http://10.0.0.1:8080/", "http", "10.0.0.1:8080", "10.0.0.1:8080", "/", ""},
    {"GET", "http://[::1]:9999/x", "http", "[::1]:9999", "[::1]:9999", "/x", ""},
    {"GET", "http://[2001:db8::ffff:192.0.2.1]/", "http", "[2001:db8::ffff:192.0.2.1]", "[2001:db8::ffff:192.0.2.1]",
     "/", ""},
    {"GET", "http://[1:2:3:4:5:6:7:8]/", "http", "[1:2:3:4:5:6:7:8]", "[1:2:3:4:5:6:7:8]", "/", ""},
    {"GET", "http://[::]/", "http", "[::]", "[::]", "/", ""},
    {"GET", "http://[::1]:/", "http", "[::1]:", "[::1]:", "/", ""},
    {"GET", "http://a%41!$&'()*+,;=-._~b/", "http", "a%41!$&'()*+,;=-._~b", "a%41!$&'()*+,;=-._~b", "/", ""},
    {"GET", "http:/x", "http", "", "", "/x", ""},
    {"GET", "mailto:someone@example.com", "mailto", "", "", "", ""},
    {"GET", "urn:x:%zz", "urn", "", "", "", ""},  // the opaque part is not read
    {"CONNECT", "example.com:443", "", "example.com:443", "example.com:443", "", ""},
    {"CONNECT", "u:p@h:1", "", "u:p@h:1", "h:1", "", ""},
    {"CONNECT", "h?x", "", "h", "h", "", "?x"},
    {"OPTIONS", "*", "", "", "", "*", ""},
};

TEST(RequestTarget, Parts) {
    for (const PartsRow& row : partsRows) {
        SCOPED_TRACE(std::string(row.method) + " " + std::string(row.target));
        Result<RequestTarget> t = parseRequestTarget(row.method, row.target);
        ASSERT_TRUE(t.ok()) << t.error().text;
        EXPECT_EQ(t->scheme, row.scheme);
        // absolute() is true exactly when a scheme was read.
        EXPECT_EQ(t->absolute(), !row.scheme.empty());
        EXPECT_EQ(t->authority, row.authority);
        EXPECT_EQ(t->host, row.host);
        EXPECT_EQ(t->sentPath, row.sentPath);
        EXPECT_EQ(t->query, row.query);
        // rawQuery is query without its leading "?", so "?q" gives "q" and "?" gives "".
        EXPECT_EQ(t->rawQuery(), row.query.empty() ? "" : row.query.substr(1));
    }
}

// A target that parseRequestTarget must refuse under the given method.
struct RefusalRow {
    std::string_view method;
    std::string_view target;
};

// clang-format off
const RefusalRow refusalRows[] = {
    {"GET", ""},
    {"GET", "api/users"},
    {"GET", "?x"},
    {"GET", "**"},
    {"GET", ":x"},
    {"GET", "1http://h/"},
    {"GET", "ht_tp://h/"},
    {"GET", "/a\x01" "b"},
    {"GET", "/a\x7f"},
    {"GET", "/a\0b"sv},
    {"GET", "/a?x\ny"},
    {"GET", "/a?x\x1f"},
    {"GET", "http://h\t/"},
    {"GET", "/a%zz"},
    {"GET", "/a%g0"},
    {"GET", "/a%2"},
    {"GET", "/a%"},
    {"GET", "/a%?x"},
    {"GET", "http://h/%"},
    {"GET", "http://h:8x/"},
    {"GET", "http://h:1:2/"},
    {"GET", "http://a b/"},
    {"GET", "http://a\"b/"},
    {"GET", "http://h%zz/"},
    {"GET", "http://u@v@h/"},
    {"GET", "http://us er@h/"},
    {"GET", "http://[::1/"},
    {"GET", "http://[::1]x/"},
    {"GET", "http://[1:2]/"},
    {"GET", "http://[1:2:3:4:5:6:7:8:9]/"},
    {"GET", "http://[1:2:3:4:5:6:7::8]/"},
    {"GET", "http://[1::2::3]/"},
    {"GET", "http://[:::1]/"},
    {"GET", "http://[12345::]/"},
    {"GET", "http://[::g]/"},
    {"GET", "http://[1:]/"},
    {"GET", "http://[:1]/"},
    {"GET", "http://[::1.2.3.256]/"},
    {"GET", "http://[::1.2.3]/"},
    {"GET", "http://[::01.2.3.4]/"},
    {"GET", "http://[1.2.3.4::]/"},
    {"GET", "http://[host]/"},
    {"CONNECT", "h:port"},
    {"CONNECT", "a b:1"},
};
// clang-format on

TEST(RequestTarget, Refusals) {
    // The rows cover missing or relative paths, bad scheme characters, control bytes and malformed
    // percent escapes. They also cover bad ports and user info, malformed bracketed IPv6 literals,
    // and CONNECT targets without a numeric port.
    for (const RefusalRow& row : refusalRows) {
        SCOPED_TRACE(std::string(row.method) + " " + std::string(row.target));
        Result<RequestTarget> t = parseRequestTarget(row.method, row.target);
        ASSERT_FALSE(t.ok());
        // Each refusal must carry a message, not only a failed status.
        EXPECT_FALSE(t.error().text.empty());
    }
}

// escapePath keeps ASCII letters, digits, "-_.~" and "$&+,/:;=@". Every other byte, NUL and bytes
// above 0x7F included, becomes "%" plus two upper-case hex digits.
TEST(PathEscaping, KeepsOnlyItsBytes) {
    struct Row {
        std::string_view decoded, escaped;
    } rows[] = {
        {"AZaz09-_.~$&+,/:;=@", "AZaz09-_.~$&+,/:;=@"},
        {" ?#%!'()*[]\"<>\\^`{|}", "%20%3F%23%25%21%27%28%29%2A%5B%5D%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {"\0\x1f\x7f\x80\xff"sv, "%00%1F%7F%80%FF"},
        {"", ""},
    };
    for (const Row& row : rows) EXPECT_EQ(escapePath(row.decoded), row.escaped);

    // appendEscapedPath escapes only the text it adds and leaves the existing prefix of out
    // untouched.
    std::string out = "/x";
    appendEscapedPath(out, "/a b");
    EXPECT_EQ(out, "/x/a%20b");
}

}  // namespace
}  // namespace http
