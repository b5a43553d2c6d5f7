// The Range request field, byte ranges only (RFC 7233), read against a file
// of known size. Pure text processing: no I/O, no Asio.
//
// Ranges are kept in the order of the request, neither merged nor sorted.
// A range that cannot be served with at least one byte (a first position at
// or past the end, a suffix of zero bytes, any suffix of an empty file) is
// skipped as not overlapping.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace files {

struct ByteRange {
    int64_t first = 0;
    int64_t length = 0;

    int64_t last() const { return first + length - 1; }
    bool operator==(const ByteRange&) const = default;
};

enum class RangeStatus { ok, malformed, noOverlap };

struct RangeSet {
    RangeStatus status = RangeStatus::ok;
    std::vector<ByteRange> ranges;  // empty for an empty value
};

// Reads a Range value for a file of `size` bytes.
RangeSet parseRange(std::string_view value, int64_t size);

// True when the lengths add up to more than `size`: such a request is
// cheaper served whole.
bool exceedsSize(std::span<const ByteRange> ranges, int64_t size);

// "bytes 0-9/100"
std::string contentRange(ByteRange range, int64_t size);
// "bytes */100", for a reply where no range overlaps.
std::string unsatisfiedRange(int64_t size);

}  // namespace files
