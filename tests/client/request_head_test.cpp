#include "client/request_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace client {
namespace {

TEST(RequestHead, FirstRequestOfARelay) {
    const http::ClientRequest request{.scheme = "https", .authority = "api.example.com", .target = "/api/v1/x?q=1"};
    EXPECT_EQ(requestHead(request, {}),
              "GET /api/v1/x?q=1 HTTP/1.1\r\n"
              "Host: api.example.com\r\n"
              "User-Agent: relay/1.1\r\n"
              "Accept-Encoding: gzip\r\n"
              "\r\n");
}

TEST(RequestHead, OwnFieldsSortedBeforeTheConnections) {
    http::ClientRequest request{.scheme = "http", .authority = "b.example", .target = "/p"};
    request.fields.add("Referer", " https://a.example/x?y#f\r\n");
    request.fields.add("Authorization", "Basic dTpw\r\nX-Injected: 1");
    EXPECT_EQ(requestHead(request, {.absolute = true, .proxyAuthorization = "Basic cHg6cHc="}),
              "GET http://b.example/p HTTP/1.1\r\n"
              "Host: b.example\r\n"
              "User-Agent: relay/1.1\r\n"
              "Authorization: Basic dTpw  X-Injected: 1\r\n"
              "Referer: https://a.example/x?y#f\r\n"
              "Accept-Encoding: gzip\r\n"
              "Proxy-Authorization: Basic cHg6cHc=\r\n"
              "\r\n");
}

// A request that offers no gzip asks for none; its method stands as given.
TEST(RequestHead, WithoutGzipAndAnotherMethod) {
    const http::ClientRequest request{
        .method = "HEAD", .scheme = "http", .authority = "b.example:8080", .target = "/", .asksGzip = false};
    EXPECT_EQ(requestHead(request, {.absolute = true}),
              "HEAD http://b.example:8080/ HTTP/1.1\r\n"
              "Host: b.example:8080\r\n"
              "User-Agent: relay/1.1\r\n"
              "\r\n");
}

TEST(ConnectRequest, WithAndWithoutCredentials) {
    EXPECT_EQ(connectRequest("api.example.com:443", ""),
              "CONNECT api.example.com:443 HTTP/1.1\r\n"
              "Host: api.example.com:443\r\n"
              "User-Agent: relay/1.1\r\n"
              "\r\n");
    EXPECT_EQ(connectRequest("[2001:db8::1]:443", basicCredentials("u", "p")),
              "CONNECT [2001:db8::1]:443 HTTP/1.1\r\n"
              "Host: [2001:db8::1]:443\r\n"
              "User-Agent: relay/1.1\r\n"
              "Proxy-Authorization: Basic dTpw\r\n"
              "\r\n");
}

TEST(Base64, Rfc4648Vectors) {
    // clang-format off
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="},
    };
    // clang-format on
    for (const auto& [in, out] : rows) EXPECT_EQ(base64(in), out) << in;
}

// Long enough to be encoded in more than one piece.
TEST(Base64, LongInput) {
    const size_t groups = (size_t(3) << 20) / 3 + 5;
    std::string expected;
    for (size_t i = 0; i < groups; ++i) expected += "Zm9v";
    std::string in;
    for (size_t i = 0; i < groups; ++i) in += "foo";
    // Compared whole, not printed: a failure would print megabytes.
    EXPECT_TRUE(base64(in + "fo") == expected + "Zm8=");
    EXPECT_TRUE(base64(in) == expected);
}

TEST(Base64, BasicCredentials) {
    EXPECT_EQ(basicCredentials("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");  // RFC 7617
    EXPECT_EQ(basicCredentials("user", ""), "Basic dXNlcjo=");
}

TEST(HostFieldValue, Table) {
    // Knows one name; any other call would show in the value.
    const ToASCII toASCII = [](std::string_view name) -> std::optional<std::string> {
        // clang-format off
        if (name == "b\xc3\xbc" "cher.example") return "xn--bcher-kva.example";
        // clang-format on
        if (name.starts_with("bad")) return std::nullopt;
        return "called for " + std::string(name);
    };
    // clang-format off
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"api.example.com", "api.example.com"},
        {"Api.Example.COM:8443", "Api.Example.COM:8443"},
        {"a.example/x", "a.example"},
        {"a.example b", "a.example"},
        {"a.example:80 /x", "a.example:80"},
        {"[fe80::1%eth0]:443", "[fe80::1]:443"},
        {"[fe80::1%25eth0]", "[fe80::1]"},
        {"[2001:db8::1]:443", "[2001:db8::1]:443"},
        {"fe80::1%eth0", "fe80::1%eth0"},
        {"b\xc3\xbc" "cher.example", "xn--bcher-kva.example"},
        {"b\xc3\xbc" "cher.example:8080", "xn--bcher-kva.example:8080"},
        {"bad\xc3\xbc:1", "bad\xc3\xbc:1"},
    };
    // clang-format on
    for (const auto& [in, out] : rows) EXPECT_EQ(hostFieldValue(in, toASCII), out) << in;
}

// The answer to a CONNECT, read as the tunnel reads it.
TEST(TunnelAnswer, OnlyTwoHundredOpens) {
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", "open"},
        {"HTTP/1.0 200\r\n\r\n", "open"},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "Proxy Authentication Required"},
        {"HTTP/1.1 403\r\n\r\n", ""},
        {"HTTP/1.1 201 Created\r\n\r\n", "Created"},
    };
    for (const auto& [answer, outcome] : rows) {
        ResponseReader reader;
        ResponseHead head;
        size_t used = 0;
        reader.start("CONNECT");
        ASSERT_EQ(reader.feed(answer, true, head, used), ResponseReader::Status::done) << answer;
        const Result<void> opened = tunnelAnswer(head);
        EXPECT_EQ(opened ? "open" : opened.error().text, outcome) << answer;
    }
}

}  // namespace
}  // namespace client
