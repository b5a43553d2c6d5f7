#include "files/conditions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace files {
namespace {

using C = Condition;

// Tue, 14 Nov 2023 22:13:20 GMT
constexpr FileTime modified{1700000000, 0};
constexpr FileTime modifiedMidSecond{1700000000, 500000000};
constexpr FileTime epoch{0, 0};
constexpr FileTime zero{FileTime::zeroSeconds, 0};

constexpr const char* sameSecond[] = {
    "Tue, 14 Nov 2023 22:13:20 GMT",    // IMF-fixdate
    "Tuesday, 14-Nov-23 22:13:20 GMT",  // RFC 850
    "Tue Nov 14 22:13:20 2023",         // asctime
};
constexpr const char* secondBefore = "Tue, 14 Nov 2023 22:13:19 GMT";
constexpr const char* secondAfter = "Tue, 14 Nov 2023 22:13:21 GMT";

TEST(ScanEntityTag, Table) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> tag;
        std::string_view rest;
    };
    // clang-format off
    const Case cases[] = {
        {R"("abc")", R"("abc")", ""},
        {R"( W/"x", "y")", R"(W/"x")", R"(, "y")"},
        {R"("")", R"("")", ""},
        {"\"\x21\x23\x7e\x80\xff\"", "\"\x21\x23\x7e\x80\xff\"", ""},
        {R"("a b")", std::nullopt, ""},
        {"\"a\x7f\"", std::nullopt, ""},
        {R"("open)", std::nullopt, ""},
        {"abc", std::nullopt, ""},
        {R"(w/"x")", std::nullopt, ""},
        {R"(W/ "x")", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = scanEntityTag(c.text);
        ASSERT_EQ(got.has_value(), c.tag.has_value());
        if (!got) continue;
        EXPECT_EQ(got->tag, *c.tag);
        EXPECT_EQ(got->rest, c.rest);
    }
}

// Only "*" can decide If-Match and If-None-Match, since the reply has no
// tag; an invalid element ends the list before a later "*" is seen.
TEST(TagLists, StarInvalidElementAndEnd) {
    struct Case {
        std::string_view value;
        C ifMatch;
        C ifNoneMatch;
    };
    // clang-format off
    const Case cases[] = {
        {"", C::absent, C::absent},
        {"*", C::holds, C::fails},
        {" ,\t, *", C::holds, C::fails},
        {"*garbage", C::holds, C::fails},
        {R"("x")", C::fails, C::holds},
        {R"("x", W/"y")", C::fails, C::holds},
        {R"("x",*)", C::holds, C::fails},
        {R"(W/"x" , *)", C::holds, C::fails},
        {"bad, *", C::fails, C::holds},
        {R"("x" bad, *)", C::fails, C::holds},
        {", ,", C::fails, C::holds},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(checkIfMatch(c.value), c.ifMatch);
        EXPECT_EQ(checkIfNoneMatch(c.value), c.ifNoneMatch);
    }
}

TEST(IfModifiedSince, ComparesWholeSecondsInEveryDateForm) {
    for (const char* date : sameSecond) {
        SCOPED_TRACE(date);
        EXPECT_EQ(checkIfModifiedSince("GET", date, modified), C::fails);
        EXPECT_EQ(checkIfModifiedSince("HEAD", date, modifiedMidSecond), C::fails);
    }
    EXPECT_EQ(checkIfModifiedSince("GET", secondBefore, modifiedMidSecond), C::holds);
    EXPECT_EQ(checkIfModifiedSince("GET", secondAfter, modified), C::fails);
}

TEST(IfModifiedSince, AbsentCases) {
    EXPECT_EQ(checkIfModifiedSince("POST", sameSecond[0], modified), C::absent);
    EXPECT_EQ(checkIfModifiedSince("get", sameSecond[0], modified), C::absent);
    EXPECT_EQ(checkIfModifiedSince("GET", "", modified), C::absent);
    EXPECT_EQ(checkIfModifiedSince("GET", "yesterday", modified), C::absent);
    EXPECT_EQ(checkIfModifiedSince("GET", sameSecond[0], epoch), C::absent);
    EXPECT_EQ(checkIfModifiedSince("GET", sameSecond[0], zero), C::absent);
}

TEST(IfUnmodifiedSince, Table) {
    EXPECT_EQ(checkIfUnmodifiedSince(sameSecond[0], modifiedMidSecond), C::holds);
    EXPECT_EQ(checkIfUnmodifiedSince(sameSecond[2], modified), C::holds);
    EXPECT_EQ(checkIfUnmodifiedSince(secondBefore, modified), C::fails);
    EXPECT_EQ(checkIfUnmodifiedSince("", modified), C::absent);
    EXPECT_EQ(checkIfUnmodifiedSince("not a date", modified), C::absent);
    EXPECT_EQ(checkIfUnmodifiedSince(secondBefore, epoch), C::absent);
    EXPECT_EQ(checkIfUnmodifiedSince(secondBefore, zero), C::absent);
}

TEST(IfRange, Table) {
    for (const char* date : sameSecond) {
        SCOPED_TRACE(date);
        EXPECT_EQ(checkIfRange("GET", date, modifiedMidSecond), C::holds);
    }
    EXPECT_EQ(checkIfRange("GET", secondBefore, modified), C::fails);
    EXPECT_EQ(checkIfRange("GET", secondAfter, modified), C::fails);
    EXPECT_EQ(checkIfRange("GET", R"("tag")", modified), C::fails);
    EXPECT_EQ(checkIfRange("GET", R"(W/"tag")", modified), C::fails);
    EXPECT_EQ(checkIfRange("GET", "not a date", modified), C::fails);
    EXPECT_EQ(checkIfRange("GET", "", modified), C::absent);
    // Only GET looks at If-Range: HEAD ranges apply unconditionally.
    EXPECT_EQ(checkIfRange("HEAD", secondBefore, modified), C::absent);
    // Here the epoch is a time like any other; the zero time is not.
    EXPECT_EQ(checkIfRange("GET", "Thu, 01 Jan 1970 00:00:00 GMT", epoch), C::holds);
    EXPECT_EQ(checkIfRange("GET", "Mon, 01 Jan 0001 00:00:00 GMT", zero), C::fails);
}

TEST(EvaluatePreconditions, OrderOfEvaluation) {
    struct Case {
        const char* name;
        ConditionalFields fields;
        const char* method;
        Outcome outcome;
        bool rangeApplies;
    };
    // clang-format off
    const Case cases[] = {
        {"no fields", {}, "GET", Outcome::serve, true},
        {"If-Match tag", {.ifMatch = R"("x")"}, "GET", Outcome::preconditionFailed, false},
        {"If-Match star hides If-Unmodified-Since",
         {.ifMatch = "*", .ifUnmodifiedSince = secondBefore}, "GET", Outcome::serve, true},
        {"If-Unmodified-Since earlier", {.ifUnmodifiedSince = secondBefore}, "GET",
         Outcome::preconditionFailed, false},
        {"If-Match before If-None-Match", {.ifMatch = R"("x")", .ifNoneMatch = "*"}, "GET",
         Outcome::preconditionFailed, false},
        {"If-None-Match star GET", {.ifNoneMatch = "*"}, "GET", Outcome::notModified, false},
        {"If-None-Match star HEAD", {.ifNoneMatch = "*"}, "HEAD", Outcome::notModified, false},
        {"If-None-Match star POST", {.ifNoneMatch = "*"}, "POST", Outcome::preconditionFailed,
         false},
        {"If-None-Match tags hide If-Modified-Since",
         {.ifNoneMatch = R"("x")", .ifModifiedSince = secondAfter}, "GET", Outcome::serve, true},
        {"If-Modified-Since same second", {.ifModifiedSince = sameSecond[0]}, "GET",
         Outcome::notModified, false},
        {"If-Modified-Since on POST", {.ifModifiedSince = sameSecond[0]}, "POST", Outcome::serve,
         true},
        {"If-Range same second", {.ifRange = sameSecond[0]}, "GET", Outcome::serve, true},
        {"If-Range other date", {.ifRange = secondBefore}, "GET", Outcome::serve, false},
        {"If-Range other date HEAD", {.ifRange = secondBefore}, "HEAD", Outcome::serve, true},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Verdict v = evaluatePreconditions(c.fields, c.method, modified);
        EXPECT_EQ(v.outcome, c.outcome);
        if (v.outcome == Outcome::serve) {
            EXPECT_EQ(v.rangeApplies, c.rangeApplies);
        }
    }
}

}  // namespace
}  // namespace files
