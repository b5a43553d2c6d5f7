/*
 * Checks the framing of a multipart/byteranges body that carries several byte ranges of one file.
 * A MultipartLayout fixes the boundary, the part type and the full file size. appendPartHeader
 * appends the header for part i, and only part 0 omits the leading CRLF. bodyLength must predict
 * exactly the size of the body built from those headers, the range bytes and closing().
 */
#include "files/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace files {
namespace {

TEST(MultipartLayout, PartsAndLength) {
    const std::string boundary(60, 'b');
    const MultipartLayout layout(boundary, "text/plain", 100);
    EXPECT_EQ(layout.contentType(), "multipart/byteranges; boundary=" + boundary);

    // Each range is {first, length}, so {20, 10} is printed as bytes 20-29, since 20+10-1 is 29.
    const std::vector<ByteRange> ranges = {{0, 10}, {20, 10}, {95, 5}};
    const std::string expectedFirst = "--" + boundary +
                                      "\r\nContent-Range: bytes 0-9/100\r\n"
                                      "Content-Type: text/plain\r\n\r\n";
    const std::string expectedLater = "\r\n--" + boundary +
                                      "\r\nContent-Range: bytes 20-29/100\r\n"
                                      "Content-Type: text/plain\r\n\r\n";
    // appendPartHeader appends and does not clear, so the existing "kept" text must survive.
    std::string header = "kept";
    layout.appendPartHeader(header, 0, ranges[0]);
    EXPECT_EQ(header, "kept" + expectedFirst);
    header.clear();
    layout.appendPartHeader(header, 1, ranges[1]);
    EXPECT_EQ(header, expectedLater);
    EXPECT_EQ(layout.closing(), "\r\n--" + boundary + "--\r\n");

    std::string body;
    for (size_t i = 0; i < ranges.size(); ++i) {
        layout.appendPartHeader(body, i, ranges[i]);
        body += std::string(size_t(ranges[i].length), 'x');
    }
    body += layout.closing();
    // The predicted length must match the assembled body byte for byte, including the CRLF before
    // each later part and the closing line.
    EXPECT_EQ(layout.bodyLength(ranges), int64_t(body.size()));
}

// randomBoundary returns an optional value, so both results are tested before they are
// dereferenced; two calls must give different strings.
TEST(RandomBoundary, SixtyLowerCaseHexDigitsNewEachTime) {
    const auto a = randomBoundary();
    const auto b = randomBoundary();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 60u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace files
