#include "client/url.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "http/target.h"
#include "parsed_url.h"

namespace client {

void PrintTo(const Url& u, std::ostream* os) {
    *os << "{scheme=" << u.scheme << " user=" << u.user << (u.hasUser ? "(set)" : "") << " password=" << u.password
        << (u.hasPassword ? "(set)" : "") << " host=" << u.host << " port=" << u.port << " path=" << u.path
        << " rawPath=" << u.rawPath << " rawQuery=" << u.rawQuery << (u.forceQuery ? "(forced)" : "")
        << " fragment=" << u.fragment << "}";
}

namespace {

constexpr std::string_view upstreamBase = "https://api.example.com";

struct RelayRow {
    std::string_view method;
    std::string_view incoming;  // the browser's request target
    std::string_view upstream;  // the upstream request's target; "" for the request URI itself
};

// The relay's request URI, appended to the upstream base and read back by
// the client, gives the upstream request's target.
const RelayRow relayRows[] = {
    {"GET", "/api/users", ""},
    {"GET", "/api/users?id=7&name=a+b", ""},
    {"GET", "/api/users?", ""},
    {"GET", "/api/files/a%2Fb", ""},
    {"GET", "/api/files/a%2fb", ""},
    {"GET", "/api%2Fusers", ""},
    {"GET", "/%61pi/users", ""},
    {"GET", "/api/caf\xC3\xA9", ""},
    {"GET", "/api/caf%c3%a9", ""},
    {"GET", "/api/\xC3\xA9%2Fx", ""},
    {"GET", "/api/f(1)!", ""},
    {"GET", "/api/a{b}", ""},
    {"GET", "/api/100%25", ""},
    {"GET", "/api/a#b", ""},
    {"GET", "/api/a?x=1#top", "/api/a?x=1"},
    {"GET", "/api/a?#top", "/api/a?"},
    {"GET", "/api/a?x=%zz", ""},
    {"GET", "http://127.0.0.1:9999/api/users?id=7", ""},
    {"CONNECT", "/api/../x", ""},
    {"CONNECT", "127.0.0.1:9999/api/users?id=7", ""},
    {"GET", "/api/[x]", ""},
};

TEST(Url, RelayedRequestKeepsThePathAsSentAndDropsTheFragment) {
    for (const RelayRow& row : relayRows) {
        SCOPED_TRACE(row.incoming);
        Result<http::RequestTarget> incoming = http::parseRequestTarget(row.method, row.incoming);
        ASSERT_TRUE(incoming.ok()) << incoming.error().text;
        const std::string uri = http::requestURI(*incoming);
        EXPECT_EQ(requestTarget(parsed(std::string(upstreamBase) + uri)), row.upstream.empty() ? uri : row.upstream);
    }
}

TEST(Url, RelayedBadEscapeAfterHashFailsBeforeAnyRequest) {
    Result<http::RequestTarget> incoming = http::parseRequestTarget("GET", "/api/a?x=1#%zz");
    ASSERT_TRUE(incoming.ok());
    Result<Url> url = parseUrl(std::string(upstreamBase) + http::requestURI(*incoming));
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error().text, "parse https://api.example.com/api/a?x=1#%zz: invalid URL escape \"%zz\"");
}

struct PartsRow {
    std::string_view text;
    Url url;
};

// clang-format off
const PartsRow partsRows[] = {
    {"https://api.example.com/api/users",
     {.scheme = "https", .host = "api.example.com", .path = "/api/users", .rawPath = "/api/users"}},
    {"HTTPS://Api.Example.COM", {.scheme = "https", .host = "Api.Example.COM"}},
    {"http://user:p%40ss@host:8080/p",
     {.scheme = "http", .user = "user", .password = "p@ss", .hasUser = true, .hasPassword = true,
      .host = "host", .port = "8080", .path = "/p", .rawPath = "/p"}},
    {"http://us%3Aer@host", {.scheme = "http", .user = "us:er", .hasUser = true, .host = "host"}},
    {"http://a@b:c@d@host",
     {.scheme = "http", .user = "a@b", .password = "c@d", .hasUser = true, .hasPassword = true, .host = "host"}},
    {"http://:secret@host",
     {.scheme = "http", .password = "secret", .hasUser = true, .hasPassword = true, .host = "host"}},
    {"http://host:/x", {.scheme = "http", .host = "host", .path = "/x", .rawPath = "/x"}},
    {"http://[fe80::1%25eth%2F0]:8080/",
     {.scheme = "http", .host = "[fe80::1%eth/0]", .port = "8080", .path = "/", .rawPath = "/"}},
    {"http://[::ffff:10.0.0.1]", {.scheme = "http", .host = "[::ffff:10.0.0.1]"}},
    {"http://b\xC3\xBC" "cher.example", {.scheme = "http", .host = "b\xC3\xBC" "cher.example"}},
    {"http://h/a%2Fb%41?x=%zz#",
     {.scheme = "http", .host = "h", .path = "/a/bA", .rawPath = "/a%2Fb%41", .rawQuery = "x=%zz"}},
    {"/f(1)![x]*", {.path = "/f(1)![x]*", .rawPath = "/f(1)![x]*"}},
    {"/a b{", {.path = "/a b{"}},  // not a valid escaping: written anew
    {"/caf\xC3\xA9", {.path = "/caf\xC3\xA9"}},
    {"http://h/?", {.scheme = "http", .host = "h", .path = "/", .rawPath = "/", .forceQuery = true}},
    {"http://h?a?b#c#d", {.scheme = "http", .host = "h", .rawQuery = "a?b", .fragment = "c#d"}},
    {"http://h/#top%20x", {.scheme = "http", .host = "h", .path = "/", .rawPath = "/", .fragment = "top%20x"}},
    {"mailto:someone@example.com",
     {.scheme = "mailto", .path = "someone@example.com", .rawPath = "someone@example.com"}},
    {"//host/p", {.host = "host", .path = "/p", .rawPath = "/p"}},
    {"./a:b", {.path = "./a:b", .rawPath = "./a:b"}},
    {"a/b:c", {.path = "a/b:c", .rawPath = "a/b:c"}},
    {"http:///x", {.scheme = "http", .path = "/x", .rawPath = "/x"}},
    {"a+b.c-1:", {.scheme = "a+b.c-1"}},
    {"", {}},
};
// clang-format on

TEST(Url, ParsesEveryPart) {
    for (const PartsRow& row : partsRows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(parsed(row.text), row.url);
    }
}

struct FailureRow {
    std::string_view text;
    std::string_view reason;      // after "parse <text>: "
    std::string_view shown = {};  // the text in the failure, when not the text itself
};

const FailureRow failureRows[] = {
    {"https://h/a?x=1#%zz", "invalid URL escape \"%zz\""},
    {"https://h/a%", "invalid URL escape \"%\""},
    {"https://h/a%4", "invalid URL escape \"%4\""},
    {"https://h/%4g%zz", "invalid URL escape \"%4g\""},
    {"https://h/%\xFF\xFE", "invalid URL escape \"%\\xff\\xfe\""},
    {"https://h/%zz#%yy", "invalid URL escape \"%zz\""},
    {"https://h/a\x7F", "invalid control character in URL"},
    {"https://h/a?b\nc", "invalid control character in URL"},
    {"https://h/#\t", "invalid control character in URL"},
    {":x", "missing protocol scheme"},
    {"1a:b", "first path segment in URL cannot contain colon"},
    {"a_b:c/d", "first path segment in URL cannot contain colon"},
    {"http://h:8x/", "invalid port \":8x\" after host"},
    {"http://h:80:90/", "invalid port \":80:90\" after host"},
    {"http://[::1]x/", "invalid port \"x\" after host"},
    {"http://[::1/", "missing ']' in host"},
    {"http://[::g]/", "invalid IPv6 address \"::g\" in host"},
    {"http://[example.com]/", "invalid IPv6 address \"example.com\" in host"},
    {"http://[fe80::1%eth0]/", "invalid IPv6 zone \"%eth0\" in host"},
    {"http://[fe80::1%25]/", "invalid IPv6 zone \"%25\" in host"},
    {"http://[fe80::1%25a%zz]/", "invalid IPv6 zone \"%25a%zz\" in host"},
    {"http://ho st/", "invalid character \" \" in host name"},
    {"http://h%41/", "invalid character \"%\" in host name"},
    {"http://a[b]/", "invalid character \"[\" in host name"},
    {"http://u ser@h/", "invalid userinfo"},
    {"http://u:%zz@h/", "invalid userinfo", "http://u@h/"},
    {"http://u:secret@h/%zz", "invalid URL escape \"%zz\"", "http://u@h/%zz"},
};

TEST(Url, FailuresNameTheFault) {
    for (const FailureRow& row : failureRows) {
        SCOPED_TRACE(row.text);
        Result<Url> url = parseUrl(row.text);
        ASSERT_FALSE(url.ok());
        const std::string_view shown = row.shown.empty() ? row.text : row.shown;
        EXPECT_EQ(url.error().text, "parse " + std::string(shown) + ": " + std::string(row.reason));
    }
}

TEST(Url, WithoutPasswordLeavesOutWhatCanBeFoundOfAPassword) {
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"http://user:secret@h/p", "http://user@h/p"},
        {"https://:secret@h", "https://@h"},
        {"http://u:p@ss@h/a@b", "http://u@h/a@b"},
        {"//user:secret@h/x", "//user@h/x"},
        {"user:secret@proxy:3128", "user@proxy:3128"},
        {"socks5://u:se cret%zz@h:1080", "socks5://u@h:1080"},
        {"http://user@h:80/a:b@c", "http://user@h:80/a:b@c"},
        {"http://h/a:b@c", "http://h/a:b@c"},
        {"/a:b@c", "/a:b@c"},
        {"h:8080", "h:8080"},
        {"", ""},
    };
    for (const auto& [text, shown] : rows) EXPECT_EQ(withoutPassword(text), shown) << text;
}

struct TextRow {
    std::string_view text;
    std::string_view written;  // urlText
    std::string_view referer;  // refererText
};

const TextRow textRows[] = {
    {"https://api.example.com/api/users?id=7#top", "https://api.example.com/api/users?id=7#top",
     "https://api.example.com/api/users?id=7#top"},
    {"HTTP://Host:80/a", "http://Host:80/a", "http://Host:80/a"},
    {"http://user:secret@h/p", "http://user@h/p", "http://h/p"},
    {"http://:secret@h/p", "http://@h/p", "http://h/p"},
    {"http://a%40b%3A:x@h/", "http://a%40b%3A@h/", "http://h/"},
    {"http://h/a%2fb", "http://h/a%2fb", "http://h/a%2fb"},
    {"http://h/a b{%2F", "http://h/a%20b%7B/", "http://h/a%20b%7B/"},
    {"http://h/?", "http://h/?", "http://h/?"},
    {"http://h/#", "http://h/", "http://h/"},
    {"http://h:/x", "http://h/x", "http://h/x"},
    {"http://[fe80::1%25en%2f0]:1/", "http://[fe80::1%25en%2F0]:1/", "http://[fe80::1%25en%2F0]:1/"},
    {"http:///x", "http:///x", "http:///x"},
    {"http:/x", "http:///x", "http:///x"},
    {"file:x", "file:x", "file:x"},
    {"////x", "////x", "////x"},
    {"//h", "//h", "//h"},
    {"a%3Ab c", "./a:b%20c", "./a:b%20c"},
    {"%2F%2Fx y", "////x%20y", "////x%20y"},
};

TEST(Url, TextFormsHideThePasswordAndReadBack) {
    for (const TextRow& row : textRows) {
        SCOPED_TRACE(row.text);
        const Url url = parsed(row.text);
        EXPECT_EQ(urlText(url), row.written);
        EXPECT_EQ(refererText(url), row.referer);
        EXPECT_EQ(urlText(parsed(row.written)), row.written);
    }
}

struct TargetRow {
    std::string_view text;
    std::string_view target;  // requestTarget
};

// clang-format off
const TargetRow targetRows[] = {
    {"http://h", "/"},
    {"http://h?x", "/?x"},
    {"http://h?", "/?"},
    {"http://h/a%2Fb?q#f", "/a%2Fb?q"},
    {"http://h/a b", "/a%20b"},
    {"http://h/p?#f", "/p?"},
};
// clang-format on

TEST(Url, RequestTargetIsPathAndQuery) {
    for (const TargetRow& row : targetRows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(requestTarget(parsed(row.text)), row.target);
    }
}

TEST(Url, EscapedPathUsesRawPathOnlyWhenItEscapesThePath) {
    EXPECT_EQ(escapedPath({.path = "/a/b", .rawPath = "/a%2Fb"}), "/a%2Fb");
    EXPECT_EQ(escapedPath({.path = "/a b", .rawPath = "/a%2Fb"}), "/a%20b");
    EXPECT_EQ(escapedPath({.path = "/a%2", .rawPath = "/a%2"}), "/a%252");
    EXPECT_EQ(escapedPath({.path = "/a b", .rawPath = "/a b"}), "/a%20b");
    EXPECT_EQ(escapedPath({.path = "/(x)"}), "/%28x%29");
}

struct AddressRow {
    std::string_view text;
    std::string_view hostname;
    std::string_view address;  // targetAddress
};

// clang-format off
const AddressRow addressRows[] = {
    {"https://api.example.com/x", "api.example.com", "api.example.com:443"},
    {"http://Host", "Host", "Host:80"},
    {"https://h:8443", "h", "h:8443"},
    {"https://h:", "h", "h:443"},
    {"socks5://proxy", "proxy", "proxy:1080"},
    {"https://[::1]/", "::1", "[::1]:443"},
    {"https://[fe80::1%25eth0]", "fe80::1%eth0", "[fe80::1%eth0]:443"},
    {"https://b\xC3\xBC" "cher.example", "b\xC3\xBC" "cher.example", "xn--bcher-kva.example:443"},
    {"https://10.0.0.1:0", "10.0.0.1", "10.0.0.1:0"},
};
// clang-format on

TEST(Url, TargetAddressHasAsciiHostAndPort) {
    for (const AddressRow& row : addressRows) {
        SCOPED_TRACE(row.text);
        const Url url = parsed(row.text);
        EXPECT_EQ(hostname(url), row.hostname);
        Result<std::string> address = targetAddress(url);
        ASSERT_TRUE(address.ok()) << address.error().text;
        EXPECT_EQ(*address, row.address);
    }
    EXPECT_EQ(defaultPort("ftp"), "");
}

TEST(Url, PortNumberTakesDigitsUpTo65535) {
    // clang-format off
    const std::pair<std::string_view, std::optional<uint16_t>> rows[] = {
        {"443", 443},          {"0", 0},     {"00080", 80},  {"65535", 65535}, {"65536", std::nullopt},
        {"4294967739", std::nullopt},        {"18446744073709552059", std::nullopt},
        {"", std::nullopt},    {"-1", std::nullopt},         {"+1", std::nullopt}, {"8x", std::nullopt},
    };
    // clang-format on
    for (const auto& [digits, number] : rows) EXPECT_EQ(portNumber(digits), number) << digits;
}

TEST(Url, TargetAddressFailsForAnUnconvertibleName) {
    EXPECT_FALSE(targetAddress(parsed("https://\xC3\xBC-.example/")).ok());
}

struct ResolveRow {
    std::string_view reference;
    std::string_view resolved;  // urlText of the result
};

// RFC 3986 section 5.4.1 and 5.4.2, against http://a/b/c/d;p?q.
const ResolveRow rfcRows[] = {
    {"g:h", "g:h"},
    {"g", "http://a/b/c/g"},
    {"./g", "http://a/b/c/g"},
    {"g/", "http://a/b/c/g/"},
    {"/g", "http://a/g"},
    {"//g", "http://g"},
    {"?y", "http://a/b/c/d;p?y"},
    {"g?y", "http://a/b/c/g?y"},
    {"#s", "http://a/b/c/d;p?q#s"},
    {"g#s", "http://a/b/c/g#s"},
    {"g?y#s", "http://a/b/c/g?y#s"},
    {";x", "http://a/b/c/;x"},
    {"g;x", "http://a/b/c/g;x"},
    {"g;x?y#s", "http://a/b/c/g;x?y#s"},
    {"", "http://a/b/c/d;p?q"},
    {".", "http://a/b/c/"},
    {"./", "http://a/b/c/"},
    {"..", "http://a/b/"},
    {"../", "http://a/b/"},
    {"../g", "http://a/b/g"},
    {"../..", "http://a/"},
    {"../../", "http://a/"},
    {"../../g", "http://a/g"},
    {"../../../g", "http://a/g"},
    {"../../../../g", "http://a/g"},
    {"/./g", "http://a/g"},
    {"/../g", "http://a/g"},
    {"g.", "http://a/b/c/g."},
    {".g", "http://a/b/c/.g"},
    {"g..", "http://a/b/c/g.."},
    {"..g", "http://a/b/c/..g"},
    {"./../g", "http://a/b/g"},
    {"./g/.", "http://a/b/c/g/"},
    {"g/./h", "http://a/b/c/g/h"},
    {"g/../h", "http://a/b/c/h"},
    {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
    {"g;x=1/../y", "http://a/b/c/y"},
    {"g?y/./x", "http://a/b/c/g?y/./x"},
    {"g?y/../x", "http://a/b/c/g?y/../x"},
    {"g#s/./x", "http://a/b/c/g#s/./x"},
    {"g#s/../x", "http://a/b/c/g#s/../x"},
    {"http:g", "http:g"},
};

// Against a base with user information, an escaped slash and a fragment.
const ResolveRow redirectRows[] = {
    {"d", "https://user@api.example.com/api/a%2Fb/d"},
    {"../%2e%2E/x", "https://user@api.example.com/api/%2e%2E/x"},
    {"", "https://user@api.example.com/api/a%2Fb/c?x"},
    {"?", "https://user@api.example.com/api/a%2Fb/c?"},
    {"http://other/x/../y", "http://other/y"},
    {"//u:p@other:81", "https://u@other:81"},
    {"//other", "https://other"},
    {"/a b", "https://user@api.example.com/a%20b"},
};

void expectResolved(std::string_view base, const ResolveRow& row) {
    SCOPED_TRACE(row.reference);
    Result<Url> resolved = resolveReference(parsed(base), row.reference);
    ASSERT_TRUE(resolved.ok()) << resolved.error().text;
    EXPECT_EQ(urlText(*resolved), row.resolved);
}

TEST(Url, ResolvesReferences) {
    for (const ResolveRow& row : rfcRows) expectResolved("http://a/b/c/d;p?q", row);
    for (const ResolveRow& row : redirectRows) expectResolved("https://user:pw@api.example.com/api/a%2Fb/c?x#f", row);
}

TEST(Url, ResolvedReferenceKeepsItsOwnCredentials) {
    const Url base = parsed("https://a:b@h/");
    Result<Url> resolved = resolveReference(base, "https://u:p@other/");
    ASSERT_TRUE(resolved.ok());
    EXPECT_EQ(resolved->user, "u");
    EXPECT_EQ(resolved->password, "p");
    Result<Url> relative = resolveReference(base, "x");
    ASSERT_TRUE(relative.ok());
    EXPECT_EQ(relative->password, "b");
}

TEST(Url, UnreadableReferenceFailsWithTheReadersText) {
    Result<Url> resolved = resolveReference(parsed("http://a/b"), "/%zz");
    ASSERT_FALSE(resolved.ok());
    EXPECT_EQ(resolved.error().text, "parse /%zz: invalid URL escape \"%zz\"");
}

}  // namespace
}  // namespace client
