// The Range parser and the conditional fields on arbitrary values, sizes
// and times. Input: 8 bytes of file size, 8 of modification time, 1 method
// selector, then the six field values separated by line feeds.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "files/conditions.h"
#include "files/ranges.h"

namespace {

// Copies up to eight bytes into a zeroed value and advances past them, so a short input leaves the
// remaining bytes zero instead of reading past the end.
int64_t take64(const uint8_t*& data, size_t& size) {
    int64_t v = 0;
    const size_t n = size < sizeof v ? size : sizeof v;
    std::memcpy(&v, data, n);
    data += n;
    size -= n;
    return v;
}

// Takes text up to the next line feed; without one, the field is the whole rest and later fields
// come out empty.
std::string_view nextField(std::string_view& rest) {
    const size_t end = rest.find('\n');
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Clearing the sign bit keeps the size non-negative: eight 0xFF bytes give INT64_MAX.
    const int64_t fileSize = take64(data, size) & INT64_MAX;
    const files::FileTime modified{take64(data, size), 0};
    static constexpr std::string_view methods[] = {"GET", "HEAD", "POST"};
    const std::string_view method = size > 0 ? methods[data[0] % 3] : "GET";
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    if (size > 0) rest.remove_prefix(1);

    const std::string_view range = nextField(rest);
    files::ConditionalFields fields;
    fields.ifMatch = nextField(rest);
    fields.ifUnmodifiedSince = nextField(rest);
    fields.ifNoneMatch = nextField(rest);
    fields.ifModifiedSince = nextField(rest);
    fields.ifRange = nextField(rest);
    (void)files::evaluatePreconditions(fields, method, modified);

    const files::RangeSet set = files::parseRange(range, fileSize);
    // Ranges are kept only when parsing succeeded.
    if (set.status != files::RangeStatus::ok && !set.ranges.empty()) __builtin_trap();
    for (const files::ByteRange& r : set.ranges) {
        // Written as a subtraction so that first plus length cannot overflow near INT64_MAX;
        // together these keep every range nonempty and inside the file.
        if (r.first < 0 || r.length < 1 || r.length > fileSize - r.first) __builtin_trap();
        (void)files::contentRange(r, fileSize);
    }
    (void)files::exceedsSize(set.ranges, fileSize);
    return 0;
}
