/*
 * Evaluates a file reply's conditional request fields against its modification time. Each check
 * gives absent, holds or fails, and evaluatePreconditions combines them: If-Match, or
 * If-Unmodified-Since in its absence; then If-None-Match, or If-Modified-Since in its absence;
 * then If-Range, which only decides whether a Range is honoured.
 */
#include "files/conditions.h"

#include "http/date.h"
#include "http/lex.h"

namespace files {

namespace {

std::string_view skipSpace(std::string_view s) {
    while (!s.empty() && http::isSpace(s.front())) s.remove_prefix(1);
    return s;
}

// The quote 0x22 never reaches here, since the scan tests for it first; blanks, controls and 0x7F
// are rejected, while every byte from 0x80 up passes.
bool isTagByte(unsigned char c) { return c == 0x21 || (c >= 0x23 && c != 0x7f); }

enum class ListEnd { star, invalidTag, exhausted };

// Walks an entity-tag list up to what ends it; blanks and empty elements
// are skipped.
ListEnd walkTagList(std::string_view value) {
    while (true) {
        while (!value.empty() && (http::isSpace(value.front()) || value.front() == ',')) {
            value.remove_prefix(1);
        }
        if (value.empty()) return ListEnd::exhausted;
        // A "*" counts wherever an element starts, so `"a", *` ends as star; nothing after it is
        // read.
        if (value.front() == '*') return ListEnd::star;
        const auto tag = scanEntityTag(value);
        if (!tag) return ListEnd::invalidTag;
        value = tag->rest;
    }
}

// The modification time is earlier than `date` plus one second.
bool notAfterSecond(FileTime modified, int64_t date) { return modified.seconds <= date; }

}  // namespace

std::optional<EntityTag> scanEntityTag(std::string_view text) {
    const std::string_view s = skipSpace(text);
    size_t i = s.starts_with("W/") ? 2 : 0;
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    for (++i; i < s.size(); ++i) {
        // For `W/"x", "y"` the tag is `W/"x"` and rest is `, "y"`.
        if (s[i] == '"') return EntityTag{s.substr(0, i + 1), s.substr(i + 1)};
        if (!isTagByte(static_cast<unsigned char>(s[i]))) return std::nullopt;
    }
    return std::nullopt;
}

Condition checkIfMatch(std::string_view value) {
    if (value.empty()) return Condition::absent;
    // Only "*" holds; any tag list, and an invalid element, fails.
    return walkTagList(value) == ListEnd::star ? Condition::holds : Condition::fails;
}

Condition checkIfNoneMatch(std::string_view value) {
    if (value.empty()) return Condition::absent;
    return walkTagList(value) == ListEnd::star ? Condition::fails : Condition::holds;
}

Condition checkIfUnmodifiedSince(std::string_view value, FileTime modified) {
    // A zero or epoch time means no known time, and a date that cannot be parsed is ignored: both
    // leave the field absent.
    if (value.empty() || modified.isZero() || modified.isEpoch()) return Condition::absent;
    const auto date = http::parseHttpDate(value);
    if (!date) return Condition::absent;
    return notAfterSecond(modified, *date) ? Condition::holds : Condition::fails;
}

Condition checkIfModifiedSince(std::string_view method, std::string_view value, FileTime modified) {
    if (method != "GET" && method != "HEAD") return Condition::absent;
    if (value.empty() || modified.isZero() || modified.isEpoch()) return Condition::absent;
    const auto date = http::parseHttpDate(value);
    if (!date) return Condition::absent;
    return notAfterSecond(modified, *date) ? Condition::fails : Condition::holds;
}

Condition checkIfRange(std::string_view method, std::string_view value, FileTime modified) {
    if (method != "GET" || value.empty()) return Condition::absent;
    // A strong tag of the reply would be needed to hold; the reply has none.
    if (scanEntityTag(value)) return Condition::fails;
    // Unlike the other date checks, an epoch time is still compared here.
    if (modified.isZero()) return Condition::fails;
    const auto date = http::parseHttpDate(value);
    if (!date) return Condition::fails;
    // The second must be equal; nanos are ignored, so a file modified at 100.7 matches a date of
    // 100.
    return *date == modified.seconds ? Condition::holds : Condition::fails;
}

Verdict evaluatePreconditions(const ConditionalFields& f, std::string_view method, FileTime modified) {
    Condition match = checkIfMatch(f.ifMatch);
    // If-Unmodified-Since is consulted only when If-Match is missing.
    if (match == Condition::absent) match = checkIfUnmodifiedSince(f.ifUnmodifiedSince, modified);
    if (match == Condition::fails) return {Outcome::preconditionFailed, false};

    switch (checkIfNoneMatch(f.ifNoneMatch)) {
    case Condition::fails: {
        const bool safe = method == "GET" || method == "HEAD";
        return {safe ? Outcome::notModified : Outcome::preconditionFailed, false};
    }
    case Condition::absent:
        // If-Modified-Since is read only when If-None-Match is missing.
        if (checkIfModifiedSince(method, f.ifModifiedSince, modified) == Condition::fails) {
            return {Outcome::notModified, false};
        }
        break;
    case Condition::holds: break;
    }
    // The range applies unless If-Range fails; a missing field counts as absent.
    return {Outcome::serve, checkIfRange(method, f.ifRange, modified) != Condition::fails};
}

}  // namespace files
