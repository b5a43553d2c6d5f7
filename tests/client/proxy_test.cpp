#include "client/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "parsed_url.h"

namespace client {
namespace {

using Variables = std::vector<std::pair<std::string, std::string>>;

// An environment that counts how often each name is read.
struct FakeEnvironment {
    std::map<std::string, std::string> values;
    std::map<std::string, int> reads;

    explicit FakeEnvironment(const Variables& variables) : values(variables.begin(), variables.end()) {}

    std::function<std::string(const char*)> getenv() {
        return [this](const char* name) {
            ++reads[name];
            return values[name];
        };
    }
};

struct ExclusionRow {
    std::string_view address;
    std::string_view noProxy;
    bool excluded;
};

const ExclusionRow exclusionRows[] = {
    {"localhost:443", "", true},
    {"LOCALHOST:443", "", false},  // the name must be exactly "localhost"
    {"127.0.0.1:80", "", true},
    {"127.255.0.1:443", "", true},
    {"128.0.0.1:443", "", false},
    {"[::1]:443", "", true},
    {"[::2]:443", "", false},
    {"api.example.com:443", "", false},
    {"api.example.com:443", "*", true},
    {"api.example.com:443", " *", false},
    {"api.example.com:443", "api.example.com", true},
    {"API.Example.com:443", " Api.EXAMPLE.com ", true},
    {"api.example.com:443", "example.com", true},
    {"example.com:443", "example.com", true},
    {"api.example.com:443", "ample.com", false},
    {"api.example.com:443", "api.example.co", false},
    {"api.example.com:443", ".example.com", true},
    {"example.com:443", ".example.com", true},
    {"badexample.com:443", ".example.com", false},
    {"api.example.com:443", "api.example.com:8080", true},
    {"api.example.com:443", "other.com,, \texample.com", true},
    {"api.example.com:443", "other.com,", false},
    {"10.0.0.1:443", "10.0.0.1", true},
    {"10.0.0.1:443", "10.0.0.10", false},
    {"[2001:db8::1]:443", "2001:db8::1", true},
    {"[2001:db8::1]:443", "[2001:db8::1]:80", true},
    {"[2001:db8::1]:443", "[2001:db8::1]", true},
    {"[2001:db8::1]:443", "2001:db8::2", false},
};

TEST(Proxy, Exclusions) {
    for (const ExclusionRow& row : exclusionRows) {
        SCOPED_TRACE(std::string(row.address) + " NO_PROXY=" + std::string(row.noProxy));
        EXPECT_EQ(excludedFromProxy(row.address, row.noProxy), row.excluded);
    }
}

// The proxy for `target`, given its target address as the transport works it out.
Result<std::optional<Url>> chooseFor(const Url& target, ProxySettings& settings, std::string_view requestMethod) {
    Result<std::string> address = targetAddress(target);
    if (!address) return address.error();
    return chooseProxy(target, *address, settings, requestMethod);
}

struct ChoiceRow {
    std::string_view name;
    Variables variables;
    std::string_view requestMethod;
    std::string_view target;
    std::string_view proxy;    // urlText of the proxy, "" for none
    std::string_view failure;  // the failure text, when it fails
};

const char cgiRefusal[] = "http: the HTTP_PROXY value is refused in a CGI environment (REQUEST_METHOD is set)";

// clang-format off
const ChoiceRow choiceRows[] = {
    {"no variables", {}, "", "https://api.example.com/x", "", ""},
    {"https pair", {{"HTTPS_PROXY", "http://p:3128"}}, "", "https://api.example.com/x", "http://p:3128", ""},
    {"lower-case name", {{"https_proxy", "http://p:3128"}}, "", "https://h/", "http://p:3128", ""},
    {"upper-case name first", {{"HTTPS_PROXY", "http://up"}, {"https_proxy", "http://low"}}, "", "https://h/",
     "http://up", ""},
    {"first value not empty", {{"HTTPS_PROXY", ""}, {"https_proxy", "http://low"}}, "", "https://h/", "http://low",
     ""},
    {"https falls back to the http pair", {{"HTTP_PROXY", "http://hp"}}, "", "https://h/", "http://hp", ""},
    {"http uses only the http pair", {{"HTTPS_PROXY", "http://p"}}, "", "http://h/", "", ""},
    {"http pair for http", {{"HTTPS_PROXY", "http://p"}, {"http_proxy", "http://hp"}}, "", "http://h/",
     "http://hp", ""},
    {"host and port read as http", {{"HTTPS_PROXY", "proxy.example:3128"}}, "", "https://h/",
     "http://proxy.example:3128", ""},
    {"address and port read as http", {{"HTTPS_PROXY", "10.0.0.1:3128"}}, "", "https://h/", "http://10.0.0.1:3128",
     ""},
    {"bare name read as http", {{"HTTPS_PROXY", "proxy"}}, "", "https://h/", "http://proxy", ""},
    {"socks5 with credentials", {{"HTTPS_PROXY", "socks5://u:pw@s:1080"}}, "", "https://h/", "socks5://u@s:1080",
     ""},
    {"https proxy", {{"HTTPS_PROXY", "HTTPS://secure"}}, "", "https://h/", "https://secure", ""},
    {"first reading kept when the second fails", {{"HTTPS_PROXY", "proxy:abc"}}, "", "https://h/", "proxy:abc", ""},
    {"unreadable value", {{"HTTPS_PROXY", "%zz"}}, "", "https://h/", "",
     "invalid proxy address \"%zz\": parse %zz: invalid URL escape \"%zz\""},
    {"a password never shows", {{"HTTPS_PROXY", "user:secret@%zz"}}, "", "https://h/", "",
     "invalid proxy address \"user@%zz\": parse user@%zz: invalid URL escape \"%zz\""},
    {"CGI refuses the http pair before exclusions", {{"HTTPS_PROXY", ""}, {"HTTP_PROXY", "http://hp"},
     {"NO_PROXY", "*"}}, "GET", "https://localhost/", "", cgiRefusal},
    {"CGI refuses it for http", {{"http_proxy", "http://hp"}}, "POST", "http://h/", "", cgiRefusal},
    {"CGI keeps the https pair", {{"HTTPS_PROXY", "http://p"}, {"HTTP_PROXY", "http://hp"}}, "GET", "https://h/",
     "http://p", ""},
    {"CGI without any proxy", {}, "GET", "https://h/", "", ""},
    {"everything excluded", {{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "*"}}, "", "https://h/", "", ""},
    {"upstream host excluded", {{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "api.example.com"}}, "",
     "https://api.example.com/x", "", ""},
    {"domain entry", {{"HTTPS_PROXY", "http://p"}, {"no_proxy", ".example.com"}}, "", "https://api.example.com/x",
     "", ""},
    {"name ending without a dot", {{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "ample.com"}}, "",
     "https://api.example.com/x", "http://p", ""},
    {"entry with the target port", {{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "h:8443"}}, "", "https://h:8443/",
     "", ""},
    {"IDNA name excluded", {{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "xn--bcher-kva.example"}}, "",
     "https://b\xC3\xBC" "cher.example/", "", ""},
    {"localhost", {{"HTTPS_PROXY", "http://p"}}, "", "https://localhost:8443/", "", ""},
    {"loopback literal", {{"HTTPS_PROXY", "http://p"}}, "", "https://127.0.0.2/", "", ""},
    {"IPv6 loopback", {{"HTTPS_PROXY", "http://p"}}, "", "https://[::1]/", "", ""},
};
// clang-format on

TEST(Proxy, Choice) {
    for (const ChoiceRow& row : choiceRows) {
        SCOPED_TRACE(row.name);
        FakeEnvironment environment(row.variables);
        ProxySettings settings(environment.getenv());
        Result<std::optional<Url>> proxy = chooseFor(parsed(row.target), settings, row.requestMethod);
        if (!row.failure.empty()) {
            ASSERT_FALSE(proxy.ok());
            EXPECT_EQ(proxy.error().text, row.failure);
            continue;
        }
        ASSERT_TRUE(proxy.ok()) << proxy.error().text;
        EXPECT_EQ(proxy->has_value() ? urlText(**proxy) : "", row.proxy);
    }
}

TEST(Proxy, CredentialsComeFromTheProxyUrl) {
    FakeEnvironment environment(Variables{{"HTTPS_PROXY", "http://u%3A1:p%40ss@proxy:3128"}});
    ProxySettings settings(environment.getenv());
    Result<std::optional<Url>> proxy = chooseFor(parsed("https://h/"), settings, "");
    ASSERT_TRUE(proxy.ok() && proxy->has_value());
    EXPECT_EQ((*proxy)->user, "u:1");
    EXPECT_EQ((*proxy)->password, "p@ss");
}

TEST(Proxy, EachPairIsReadOnceWhenFirstNeeded) {
    FakeEnvironment environment({{"http_proxy", "http://hp"}, {"NO_PROXY", "other"}});
    ProxySettings settings(environment.getenv());
    for (int i = 0; i < 2; ++i) {
        Result<std::optional<Url>> proxy = chooseFor(parsed("http://h/"), settings, "");
        ASSERT_TRUE(proxy.ok() && proxy->has_value());
    }
    EXPECT_EQ(environment.reads, (std::map<std::string, int>{{"HTTP_PROXY", 1}, {"http_proxy", 1}, {"NO_PROXY", 1}}));

    // A later change of the environment is not seen.
    environment.values["NO_PROXY"] = "h";
    Result<std::optional<Url>> again = chooseFor(parsed("https://h/"), settings, "");
    ASSERT_TRUE(again.ok() && again->has_value());
    EXPECT_EQ(environment.reads,
              (std::map<std::string, int>{
                  {"HTTPS_PROXY", 1}, {"https_proxy", 1}, {"HTTP_PROXY", 1}, {"http_proxy", 1}, {"NO_PROXY", 1}}));
}

TEST(Proxy, NoExclusionsReadWithoutAProxy) {
    FakeEnvironment environment(Variables{});
    ProxySettings settings(environment.getenv());
    Result<std::optional<Url>> proxy = chooseFor(parsed("https://h/"), settings, "GET");
    ASSERT_TRUE(proxy.ok());
    EXPECT_FALSE(proxy->has_value());
    EXPECT_EQ(environment.reads.count("NO_PROXY"), 0u);
}

TEST(Proxy, AddressHasTheSchemesDefaultPort) {
    // clang-format off
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"http://proxy", "proxy:80"},
        {"https://proxy", "proxy:443"},
        {"socks5://proxy", "proxy:1080"},
        {"http://b\xC3\xBC" "cher.example:3128", "xn--bcher-kva.example:3128"},
    };
    // clang-format on
    for (const auto& [text, address] : rows) {
        Result<std::string> got = proxyAddress(parsed(text));
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, address);
    }
}

}  // namespace
}  // namespace client
