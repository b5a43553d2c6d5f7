#include "server/routes.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace {

TEST(CleanRequestPath, Table) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "/"},
        {"/", "/"},
        {"a/b", "/a/b"},
        {"//a//b/", "/a/b/"},
        {"/a/./b", "/a/b"},
        {"/a/../../b", "/b"},
        {"/x/.", "/x"},
        {"/x/..", "/"},
        {"/api/x/../", "/api/"},
        {"/..", "/"},
        {"/a\\..\\b", "/a\\..\\b"},  // a backslash is an ordinary byte
        {"/.../a", "/.../a"},
    };
    for (const auto& c : cases) EXPECT_EQ(server::cleanRequestPath(c.in), c.out) << c.in;
}

// A handler known by the name the test gives it; the table keeps a copy.
struct Named {
    std::string name;
    asio::awaitable<void> operator()(http::ReplyWriter&, http::Request&) const { co_return; }
};

class RouteTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        table.addRoute("/api/", Named{"relay"});
        table.addRoute("/", Named{"files"});
    }

    // The name of the handler `path` matches: a test handler's own, "implicit
    // redirect" for one the table made itself, "none" when nothing matches.
    std::string matched(std::string_view path) const {
        const http::Handler* handler = table.matchRoute(path);
        if (handler == nullptr) return "none";
        const Named* named = handler->target<Named>();
        return named != nullptr ? named->name : "implicit redirect";
    }

    server::RouteTable table;
};

TEST_F(RouteTableTest, LongestSubtreeWinsAndImplicitEntriesExist) {
    // The path looked up, and the handler it reaches.
    const std::pair<const char*, const char*> cases[] = {
        {"/api/x", "relay"},
        {"/api/", "relay"},
        {"/api/x/y", "relay"},
        {"/apix", "files"},
        {"/API/x", "files"},
        {"/", "files"},
        {"/x/y", "files"},
        {"/api", "implicit redirect"},
        {"", "implicit redirect"},  // the empty key redirects to "/"
        {"x", "none"},
    };
    for (const auto& [path, handler] : cases) EXPECT_EQ(matched(path), handler) << '"' << path << '"';
}

TEST_F(RouteTableTest, RefusesBadRegistrations) {
    EXPECT_THROW(table.addRoute("", Named{"x"}), std::logic_error);
    EXPECT_THROW(table.addRoute("/x", nullptr), std::logic_error);
    EXPECT_THROW(table.addRoute("/api/", Named{"x"}), std::logic_error);
    // An explicit route may replace an implicit one.
    EXPECT_NO_THROW(table.addRoute("/api", Named{"x"}));
    EXPECT_EQ(matched("/api"), "x");
    EXPECT_EQ(matched("/api/"), "relay");
}

TEST_F(RouteTableTest, FirstLookupFreezesTheTable) {
    EXPECT_EQ(matched("/late/x"), "files");
    EXPECT_THROW(table.addRoute("/late/", Named{"late"}), std::logic_error);
    EXPECT_EQ(matched("/late/x"), "files");
}

}  // namespace
