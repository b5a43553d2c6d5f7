/*
 * Table test for cleanPath, which collapses repeated slashes and resolves "." and ".." segments.
 */
#include "http/path.h"

#include <gtest/gtest.h>

namespace http {
namespace {

// A rooted path cannot climb above "/", a relative one keeps its leading "..", and an empty result
// becomes ".". Backslashes and "..." are ordinary segment bytes.
TEST(CleanPath, Table) {
    struct Row {
        std::string_view in, out;
    } rows[] = {
        {"//a//b/", "/a/b"},
        {"/a/./b", "/a/b"},
        {"/a/../../b", "/b"},
        {"/x/.", "/x"},
        {"/x/..", "/"},
        {"/", "/"},
        {"/..", "/"},
        {"/a/b/..", "/a"},
        {"/abc/def/../../x", "/x"},
        {"", "."},
        {"./", "."},
        {"a/..", "."},
        {"a/../..", ".."},
        {"../../a", "../../a"},
        {"../a/..", ".."},
        {"a/b/../c", "a/c"},
        {"/a\\..\\b", "/a\\..\\b"},
        {"/.../x", "/.../x"},
    };
    for (const Row& row : rows) EXPECT_EQ(cleanPath(row.in), row.out) << row.in;
}

}  // namespace
}  // namespace http
