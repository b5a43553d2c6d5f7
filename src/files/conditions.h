// Conditional request fields (RFC 7232) and If-Range (RFC 7233), evaluated
// for a file reply. Pure text processing: no I/O, no Asio.
//
// The file service never gives its replies an entity tag, so no tag in a
// request ever matches: tag lists are read only to find where they end
// ("*", an invalid element, or the end of the list).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace files {

// A modification time; `nanos` is from 0 to 999,999,999.
struct FileTime {
    int64_t seconds = 0;
    int64_t nanos = 0;

    // January 1 of year 1, 00:00:00 UTC: "no time known".
    static constexpr int64_t zeroSeconds = -62135596800;
    bool isZero() const { return seconds == zeroSeconds && nanos == 0; }
    bool isEpoch() const { return seconds == 0 && nanos == 0; }
};

enum class Condition { absent, holds, fails };

// An entity tag at the start of `text` (blanks skipped first): an optional
// "W/", then a quoted run of 0x21, 0x23-0x7E and 0x80-0xFF. `tag` includes
// the "W/" and both quotes; `rest` is what follows.
struct EntityTag {
    std::string_view tag;
    std::string_view rest;
};
std::optional<EntityTag> scanEntityTag(std::string_view text);

Condition checkIfMatch(std::string_view value);
Condition checkIfUnmodifiedSince(std::string_view value, FileTime modified);
Condition checkIfNoneMatch(std::string_view value);
// holds: modified since the date; fails: not modified.
Condition checkIfModifiedSince(std::string_view method, std::string_view value, FileTime modified);
Condition checkIfRange(std::string_view method, std::string_view value, FileTime modified);

// The first value of each field, "" when it is missing.
struct ConditionalFields {
    std::string_view ifMatch;
    std::string_view ifUnmodifiedSince;
    std::string_view ifNoneMatch;
    std::string_view ifModifiedSince;
    std::string_view ifRange;
};

enum class Outcome { serve, notModified, preconditionFailed };

struct Verdict {
    Outcome outcome = Outcome::serve;
    bool rangeApplies = true;  // false: If-Range failed, serve the whole file
};

// The preconditions in the order of RFC 7232 section 6.
Verdict evaluatePreconditions(const ConditionalFields& fields, std::string_view method, FileTime modified);

}  // namespace files
