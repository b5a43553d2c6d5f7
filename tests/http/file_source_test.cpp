#include "http/file_source.h"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

// Held bytes read as a file's would: from the offset, at most the room
// given, nothing at or past the end.
TEST(FileSourceTest, ReadsHeldBytesAtAnOffset) {
    struct Case {
        int64_t offset;
        size_t room;
        std::string expected;
    };
    const Case cases[] = {
        {0, 16, "0123456789"}, {0, 4, "0123"}, {7, 16, "789"}, {3, 2, "34"}, {10, 16, ""}, {99, 16, ""},
    };
    const std::string held = "0123456789";
    const FileSource source{std::string_view(held)};
    EXPECT_TRUE(source.inMemory());
    EXPECT_EQ(source.descriptor(), -1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        std::string out(c.room, '.');
        const Result<size_t> n = source.readAt(c.offset, {out.data(), out.size()});
        ASSERT_TRUE(n);
        EXPECT_EQ(out.substr(0, *n), c.expected);
    }
}

}  // namespace
}  // namespace http
