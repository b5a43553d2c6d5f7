/*
 * Table tests for parsing a Range header value against a file size into {first, length} ranges,
 * with one of three statuses. The status is ok when ranges were kept or the value held none. It is
 * noOverlap when every range lies past the file, and malformed when any element fails to parse,
 * which also empties the list. Separate tests cover the overflow-proof total check and the
 * Content-Range strings.
 */
#include "files/ranges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace files {
namespace {

// The largest size a file can have here, used to probe overflow at the edges.
constexpr int64_t maxSize = std::numeric_limits<int64_t>::max();

// One row of the table. The name labels failures, status is the expected outcome, and ranges are
// the expected {first, length} pairs in header order.
struct RangeCase {
    const char* name;
    const char* value;
    int64_t size;
    RangeStatus status;
    std::vector<ByteRange> ranges;
};

// clang-format off
const RangeCase rangeCases[] = {
    {"empty value", "", 100, RangeStatus::ok, {}},
    {"first byte", "bytes=0-0", 100, RangeStatus::ok, {{0, 1}}},
    {"suffix", "bytes=-5", 100, RangeStatus::ok, {{95, 5}}},
    {"open end", "bytes=90-", 100, RangeStatus::ok, {{90, 10}}},
    {"last past end", "bytes=50-500", 100, RangeStatus::ok, {{50, 50}}},
    {"suffix longer than file", "bytes=-200", 100, RangeStatus::ok, {{0, 100}}},
    {"last at int64 max", "bytes=0-9223372036854775807", 100, RangeStatus::ok, {{0, 100}}},
    {"first at end", "bytes=100-", 100, RangeStatus::noOverlap, {}},
    {"first at int64 max", "bytes=9223372036854775807-", 100, RangeStatus::noOverlap, {}},
    {"skipped then kept", "bytes=100-,0-9", 100, RangeStatus::ok, {{0, 10}}},
    {"order kept, not merged", "bytes=20-29,0-9,5-14", 100, RangeStatus::ok,
     {{20, 10}, {0, 10}, {5, 10}}},
    {"sum beyond size kept here", "bytes=0-99,0-99", 100, RangeStatus::ok, {{0, 100}, {0, 100}}},
    {"blanks and empty elements", "bytes= , 0 - 9 ,\t,20-29 ,", 100, RangeStatus::ok,
     {{0, 10}, {20, 10}}},
    {"only commas", "bytes=,,", 100, RangeStatus::ok, {}},
    {"plus signs", "bytes=+5-+9", 100, RangeStatus::ok, {{5, 5}}},
    {"signed suffix", "bytes=-+5", 100, RangeStatus::ok, {{95, 5}}},
    {"dash in suffix", "bytes=-0-9", 100, RangeStatus::malformed, {}},
    {"last before first", "bytes=5-3", 100, RangeStatus::malformed, {}},
    {"other unit", "items=0-1", 100, RangeStatus::malformed, {}},
    {"unit case", "Bytes=0-1", 100, RangeStatus::malformed, {}},
    {"blank before =", "bytes =0-1", 100, RangeStatus::malformed, {}},
    {"letters", "bytes=a-b", 100, RangeStatus::malformed, {}},
    {"no dash", "bytes=5", 100, RangeStatus::malformed, {}},
    {"dash only", "bytes=-", 100, RangeStatus::malformed, {}},
    {"negative suffix", "bytes=--5", 100, RangeStatus::malformed, {}},
    {"negative last", "bytes=5--9", 100, RangeStatus::malformed, {}},
    {"two dashes", "bytes=0-1-2", 100, RangeStatus::malformed, {}},
    {"sign without digits", "bytes=+-5", 100, RangeStatus::malformed, {}},
    {"overflow", "bytes=0-9223372036854775808", 100, RangeStatus::malformed, {}},
    {"suffix overflow", "bytes=-9223372036854775808", 100, RangeStatus::malformed, {}},
    {"malformed after kept", "bytes=0-1,x", 100, RangeStatus::malformed, {}},
    {"malformed after skipped", "bytes=200-,5-3", 100, RangeStatus::malformed, {}},
    // Zero bytes cannot be served as a range: such a suffix does not overlap.
    {"zero suffix", "bytes=-0", 100, RangeStatus::noOverlap, {}},
    {"zero suffix beside a range", "bytes=-0,0-0", 100, RangeStatus::ok, {{0, 1}}},
    {"suffix of empty file", "bytes=-5", 0, RangeStatus::noOverlap, {}},
    {"start of empty file", "bytes=0-", 0, RangeStatus::noOverlap, {}},
    {"huge file", "bytes=-1", maxSize, RangeStatus::ok, {{maxSize - 1, 1}}},
};
// clang-format on

TEST(ParseRange, Table) {
    // Each row is judged on its own; malformed rows expect an empty list even when earlier
    // elements parsed.
    for (const RangeCase& c : rangeCases) {
        // Labels any failure with the row name, since all rows share one test.
        SCOPED_TRACE(c.name);
        // Worked rows: "bytes=-5" on 100 bytes gives first 100-5=95 and length 5, and
        // "bytes=50-500" is clipped to the last byte 99, giving length 99-50+1=50.
        const RangeSet got = parseRange(c.value, c.size);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.ranges, c.ranges);
    }
}

// The parser keeps overlapping and repeated ranges, as the "sum beyond size" row shows, so this is
// where a request asking for more bytes than the file holds is caught.
TEST(ExceedsSize, ComparesTheSumWithTheSize) {
    // 50+50 equals the size 100 exactly, so this does not exceed it.
    const std::vector<ByteRange> whole = {{0, 50}, {50, 50}};
    EXPECT_FALSE(exceedsSize(whole, 100));
    const std::vector<ByteRange> twice = {{0, 100}, {0, 1}};
    EXPECT_TRUE(exceedsSize(twice, 100));
    // Lengths whose sum would overflow 64 bits.
    const std::vector<ByteRange> huge = {{0, maxSize}, {0, maxSize}};
    // Twice the int64 maximum cannot be summed in 64 bits, yet it must still be reported as
    // exceeding rather than wrapping to a small value.
    EXPECT_TRUE(exceedsSize(huge, maxSize));
}

// The last byte is first+length-1, so {95, 5} prints as 95-99, and "*" stands in for the range
// when none can be satisfied.
TEST(ContentRange, Formats) {
    EXPECT_EQ(contentRange({95, 5}, 100), "bytes 95-99/100");
    EXPECT_EQ(contentRange({0, 1}, 1), "bytes 0-0/1");
    EXPECT_EQ(unsatisfiedRange(100), "bytes */100");
}

}  // namespace
}  // namespace files
