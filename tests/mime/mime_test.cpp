#include "mime/mime.h"

#include <gtest/gtest.h>

namespace {

TEST(ExtensionOf, TakesTheLastDotOfTheLastSegment) {
    struct Row {
        std::string_view name;
        std::string_view extension;
    } rows[] = {
        {"archive.tar.gz", ".gz"},
        {"README", ""},
        {".htaccess", ".htaccess"},
        {"name.", "."},
        {"", ""},
        {"static/app.v2/index", ""},
        {"static\\app.v2\\index", ""},
        {"static/app.v2/page.HTML", ".HTML"},
        {"dir/.hidden", ".hidden"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(mime::extensionOf(row.name), row.extension);
    }
}

// The process-wide table reads this machine's media-types file, so only
// answers that hold with or without that file are checked here.
TEST(ContentTypeForExtension, ProcessTable) {
    EXPECT_EQ(mime::contentTypeForExtension(""), "");
    EXPECT_EQ(mime::contentTypeForExtension("."), "");
    EXPECT_EQ(mime::contentTypeForExtension(".png"), "image/png");
    EXPECT_EQ(mime::contentTypeForExtension(".PNG"), "image/png");
}

}  // namespace
