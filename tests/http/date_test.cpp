#include "http/date.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>

namespace http {
namespace {

constexpr int64_t year0 = -62167219200;        // 0000-01-01 00:00:00
constexpr int64_t year9999End = 253402300799;  // 9999-12-31 23:59:59

TEST(HttpDate, Format) {
    struct Row {
        int64_t seconds;
        std::string_view text;
    } rows[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {1796546977, "Sun, 06 Dec 2026 08:49:37 GMT"},
        {1709208000, "Thu, 29 Feb 2024 12:00:00 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {-2203891200, "Thu, 01 Mar 1900 00:00:00 GMT"},
        {year0, "Sat, 01 Jan 0000 00:00:00 GMT"},
        {year9999End, "Fri, 31 Dec 9999 23:59:59 GMT"},
        // Beyond four-digit years the nearest end of the range is written.
        {year9999End + 1, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {INT64_MAX, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {year0 - 1, "Sat, 01 Jan 0000 00:00:00 GMT"},
        {INT64_MIN, "Sat, 01 Jan 0000 00:00:00 GMT"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.seconds);
        char out[httpDateSize];
        formatHttpDate(row.seconds, out);
        EXPECT_EQ(std::string_view(out, httpDateSize), row.text);
        EXPECT_EQ(httpDate(row.seconds), row.text);
    }
}

TEST(HttpDate, ParseAcceptsThreeForms) {
    struct Row {
        std::string_view text;
        int64_t seconds;
    } rows[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Sun Nov 06 08:49:37 1994", 784111777},
        {"Wed Nov 16 08:49:37 1994", 784111777 + 10 * 86400},
        // The day name is not checked against the date.
        {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Friday, 06-Nov-94 08:49:37 GMT", 784111777},
        // The RFC 850 zone is read as UTC whatever it names.
        {"Sunday, 06-Nov-94 08:49:37 PST", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 CEST", 784111777},
        // Two-digit years: 69-99 are 19xx, 00-68 are 20xx.
        {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
        {"Wednesday, 31-Dec-69 23:59:59 GMT", -1},
        {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
        {"Monday, 31-Dec-68 23:59:59 GMT", 3124223999},
        {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"Sat, 01 Jan 0000 00:00:00 GMT", year0},
        {"Fri, 31 Dec 9999 23:59:59 GMT", year9999End},
        {"Sat Jan  1 00:00:00 0000", year0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(parseHttpDate(row.text), row.seconds);
    }
}

TEST(HttpDate, ParseRefuses) {
    const std::string_view rows[] = {
        "",
        "Sux, 06 Nov 1994 08:49:37 GMT",
        "sun, 06 Nov 1994 08:49:37 GMT",
        "Sun, 06 nov 1994 08:49:37 GMT",
        "Sun, 06 Nox 1994 08:49:37 GMT",
        "Wed, 31 Apr 2024 08:49:37 GMT",
        "Wed, 29 Feb 2023 08:49:37 GMT",
        "Thu, 29 Feb 1900 08:49:37 GMT",
        "Sun, 00 Nov 1994 08:49:37 GMT",
        "Sun, 32 Dec 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 24:00:00 GMT",
        "Sun, 06 Nov 1994 08:60:37 GMT",
        "Sun, 06 Nov 1994 08:49:60 GMT",
        "Sun, 06 Nov 1994 08:49:-7 GMT",
        "Sun, 06 Nov 1994 08:49:37 GMT ",
        " Sun, 06 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:49:37 GMTx",
        "Sun, 06 Nov 1994 08:49:37 gmt",
        "Sun, 06 Nov 1994 08:49:37 UTC",
        "Sun, 6 Nov 1994 08:49:37 GMT",
        "Sun,  6 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 94 08:49:37 GMT",
        "Sun, 06 Nov 1994 8:49:37 GMT",
        "Sun 06 Nov 1994 08:49:37 GMT",
        "Sun, 06-Nov-94 08:49:37 GMT",
        "Sunday, 06 Nov 1994 08:49:37 GMT",
        "Sunday, 06-Nov-1994 08:49:37 GMT",
        "Sunday, 6-Nov-94 08:49:37 GMT",
        "Sunday, 06-Nov-94 08:49:37 gmt",
        "Sunday, 06-Nov-94 08:49:37 ",
        "Sunday, 06-Nov-94 08:49:37 GM",
        "Sunday, 06-Nov-94 08:49:37 GMTGMT",
        "Sunday, 06-Nov-94 08:49:37 GMT+1",
        "Sunday, 06-Nov-94 08:49:37",
        "Sunday, 31-Apr-94 08:49:37 GMT",
        "Sun Nov 6 08:49:37 1994",
        "Sun Nov   6 08:49:37 1994",
        "Sun Nov  6 08:49:37 94",
        "Sun Nov  6 08:49:37 1994 ",
        "Sun Nov  0 08:49:37 1994",
        "Sunday Nov  6 08:49:37 1994",
    };
    for (std::string_view text : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parseHttpDate(text), std::nullopt);
    }
}

// The calendar arithmetic both ways over the whole range, at a stride that
// lands on every day of the month, every month and many leap days.
TEST(HttpDate, FormatThenParseRoundTrips) {
    for (int64_t t = year0; t <= year9999End; t += 86400 * 37 + 3607) {
        char out[httpDateSize];
        formatHttpDate(t, out);
        ASSERT_EQ(parseHttpDate(std::string_view(out, httpDateSize)), t) << out;
    }
}

// The clock currentHttpDate reads in CurrentDateFollowsItsClock.
int64_t testClockNow = 0;
int64_t testClock() { return testClockNow; }

TEST(HttpDate, CurrentDateFollowsItsClock) {
    // Within a second, across one and several, a day's end, and back a
    // second as when the clock is set.
    for (int64_t now :
         {784111777, 784111777, 784111778, 784111779, 784111790, 784166399, 784166400, 784166399, 784166400}) {
        testClockNow = now;
        EXPECT_EQ(currentHttpDate(testClock), httpDate(now));
    }
}

TEST(HttpDate, CurrentDateNamesASecondAsSoonAsItBegins) {
    // Woken as a second begins, the date must already name it; a coarse
    // clock gives the previous second for a few milliseconds.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const timespec next{now.tv_sec + 1, 0};
    ASSERT_EQ(::clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &next, nullptr), 0);
    const std::string_view date = currentHttpDate();
    timespec after{};
    ::clock_gettime(CLOCK_REALTIME, &after);
    EXPECT_TRUE(date == httpDate(next.tv_sec) || date == httpDate(after.tv_sec)) << date;
}

}  // namespace
}  // namespace http
