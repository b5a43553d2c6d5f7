#include "server/routes.h"

#include <gtest/gtest.h>

#include <stdexcept>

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

http::Handler tagged(std::string* hit, std::string tag) {
    return [hit, tag](http::ReplyWriter&, http::Request&) -> asio::awaitable<void> {
        *hit = tag;
        co_return;
    };
}

class RouteTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        table.addRoute("/api/", tagged(&hit, "relay"));
        table.addRoute("/", tagged(&hit, "files"));
    }
    server::RouteTable table;
    std::string hit;
};

TEST_F(RouteTableTest, LongestSubtreeWinsAndImplicitEntriesExist) {
    EXPECT_EQ(table.matchRoute("/api/x"), table.matchRoute("/api/"));
    EXPECT_NE(table.matchRoute("/api/x"), table.matchRoute("/apix"));
    EXPECT_EQ(table.matchRoute("/apix"), table.matchRoute("/"));
    EXPECT_EQ(table.matchRoute("/API/x"), table.matchRoute("/"));
    ASSERT_NE(table.matchRoute("/api"), nullptr);  // the implicit redirect
    EXPECT_NE(table.matchRoute("/api"), table.matchRoute("/"));
    ASSERT_NE(table.matchRoute(""), nullptr);  // the empty key redirects to "/"
    EXPECT_NE(table.matchRoute(""), table.matchRoute("/"));
    EXPECT_EQ(table.matchRoute("x"), nullptr);
}

TEST_F(RouteTableTest, RefusesBadRegistrations) {
    EXPECT_THROW(table.addRoute("", tagged(&hit, "x")), std::logic_error);
    EXPECT_THROW(table.addRoute("/x", nullptr), std::logic_error);
    EXPECT_THROW(table.addRoute("/api/", tagged(&hit, "x")), std::logic_error);
    // An explicit route may replace an implicit one.
    EXPECT_NO_THROW(table.addRoute("/api", tagged(&hit, "x")));
}

TEST_F(RouteTableTest, FirstLookupFreezesTheTable) {
    const http::Handler* files = table.matchRoute("/late/x");
    EXPECT_THROW(table.addRoute("/late/", tagged(&hit, "late")), std::logic_error);
    EXPECT_EQ(table.matchRoute("/late/x"), files);
}

}  // namespace
