/*
 * Parses a byte Range value into ranges clipped to the file, kept in request order. Each
 * comma-separated element is read as first-last, first- or -suffix. Any bad element makes the
 * whole set malformed, and the set is noOverlap when no element is kept and at least one was
 * skipped. Helpers check the ranges' total against the size and format Content-Range values.
 */
#include "files/ranges.h"

#include <limits>
#include <optional>

#include "http/lex.h"

namespace files {

namespace {

// A decimal number within 64 bits, with an optional sign; the callers
// refuse negative values themselves.
std::optional<int64_t> parseNumber(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // A negative value may reach one more than INT64_MAX in magnitude, so the bound widens by one
    // after a minus sign.
    const uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
    uint64_t n = 0;
    for (char c : s) {
        if (!isDigit(c)) return std::nullopt;
        const uint64_t digit = uint64_t(c - '0');
        // Checks that n*10+digit stays within limit before computing it, so the unsigned value
        // never passes the bound.
        if (n > (limit - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    if (!negative) return int64_t(n);
    // Negating n directly would overflow at INT64_MIN's magnitude; -(n-1)-1 gives the same value
    // within range.
    return n == 0 ? 0 : -int64_t(n - 1) - 1;
}

enum class Element { kept, skipped, malformed };

Element readElement(std::string_view element, int64_t size, ByteRange& out) {
    const size_t dash = element.find('-');
    if (dash == std::string_view::npos) return Element::malformed;
    const std::string_view firstText = http::trimSpace(element.substr(0, dash));
    const std::string_view lastText = http::trimSpace(element.substr(dash + 1));

    if (firstText.empty()) {
        // A suffix: the last N bytes.
        const auto n = parseNumber(lastText);
        if (!n || *n < 0) return Element::malformed;
        // A suffix longer than the file clips to the whole file: "-500" on a 100-byte file gives
        // first 0, length 100.
        const int64_t length = *n > size ? size : *n;
        if (length == 0) return Element::skipped;
        out = {size - length, length};
        return Element::kept;
    }

    const auto first = parseNumber(firstText);
    if (!first || *first < 0) return Element::malformed;
    if (*first >= size) return Element::skipped;
    int64_t last = size - 1;
    if (!lastText.empty()) {
        const auto n = parseNumber(lastText);
        if (!n || *n < *first) return Element::malformed;
        // A last position past the end clips to size-1: "90-200" on 100 bytes gives first 90,
        // length 10.
        if (*n < last) last = *n;
    }
    out = {*first, last - *first + 1};
    return Element::kept;
}

}  // namespace

RangeSet parseRange(std::string_view value, int64_t size) {
    RangeSet result;
    if (value.empty()) return result;
    constexpr std::string_view unit = "bytes=";
    if (!value.starts_with(unit)) return {RangeStatus::malformed, {}};
    value.remove_prefix(unit.size());

    bool skipped = false;
    while (true) {
        const size_t comma = value.find(',');
        const std::string_view element = http::trimSpace(value.substr(0, comma));
        // Empty elements, as in "bytes=0-1,,5-6", are passed over and do not count as skipped.
        if (!element.empty()) {
            ByteRange range;
            switch (readElement(element, size, range)) {
            case Element::malformed: return {RangeStatus::malformed, {}};
            case Element::skipped: skipped = true; break;
            case Element::kept: result.ranges.push_back(range); break;
            }
        }
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    // A value with only empty elements, such as "bytes=", keeps status ok with no ranges.
    if (result.ranges.empty() && skipped) result.status = RangeStatus::noOverlap;
    return result;
}

bool exceedsSize(std::span<const ByteRange> ranges, int64_t size) {
    int64_t sum = 0;
    for (const ByteRange& r : ranges) {
        // Comparing with size - sum instead of adding avoids overflow with huge lengths.
        if (r.length > size - sum) return true;
        sum += r.length;
    }
    return false;
}

std::string contentRange(ByteRange range, int64_t size) {
    return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last()) + "/" + std::to_string(size);
}

std::string unsatisfiedRange(int64_t size) { return "bytes */" + std::to_string(size); }

}  // namespace files
