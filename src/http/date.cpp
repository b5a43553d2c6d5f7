// HTTP dates: the IMF-fixdate writer and the reader of the three forms a
// request field may use. Proleptic Gregorian calendar in UTC, years 0000 to
// 9999. No C library time calls, so no locale, no time zone and no lock;
// writing into the caller's buffer does not allocate.
#include "http/date.h"

#include <time.h>

#include <algorithm>
#include <array>

namespace http {

namespace {

constexpr int64_t secondsPerDay = 86400;

constexpr std::array<std::string_view, 7> dayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> longDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                          "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> monthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct CivilDate {
    int64_t year;
    int month;  // 1-12
    int day;    // 1-31
};

// Days since 1970-01-01. The year is shifted to start in March, so that the
// leap day is the last day of its year; 400 years are always 146097 days.
constexpr int64_t daysFromCivil(CivilDate d) {
    const int64_t y = d.year - (d.month <= 2);
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yearOfEra = y - era * 400;
    const int64_t dayOfYear = (153 * (d.month > 2 ? d.month - 3 : d.month + 9) + 2) / 5 + d.day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// The inverse of daysFromCivil.
constexpr CivilDate civilFromDays(int64_t days) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;  // 0 is March
    const int day = int(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    const int month = int(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
    return {yearOfEra + era * 400 + (month <= 2), month, day};
}

constexpr int64_t earliest = daysFromCivil({0, 1, 1}) * secondsPerDay;
constexpr int64_t latest = daysFromCivil({10000, 1, 1}) * secondsPerDay - 1;

bool isLeapYear(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysInMonth(int64_t year, int month) {
    constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : days[size_t(month - 1)];
}

char* putDigits(char* out, int64_t value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) out[i] = char('0' + value % 10);
    return out + width;
}

char* putText(char* out, std::string_view text) { return std::copy(text.begin(), text.end(), out); }

struct DateFields {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// Reads a date layout left to right; every step fails without consuming
// when the text does not match.
class LayoutReader {
public:
    explicit LayoutReader(std::string_view text) : rest_(text) {}

    bool done() const { return rest_.empty(); }

    bool literal(std::string_view text) {
        if (!rest_.starts_with(text)) return false;
        rest_.remove_prefix(text.size());
        return true;
    }

    // Exactly `width` decimal digits.
    bool number(int width, int& value) {
        if (rest_.size() < size_t(width)) return false;
        int v = 0;
        for (char c : rest_.substr(0, size_t(width))) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        rest_.remove_prefix(size_t(width));
        value = v;
        return true;
    }

    // One of `names`, exact case; `index` is its position in the list.
    template <size_t N>
    bool name(const std::array<std::string_view, N>& names, int& index) {
        for (size_t i = 0; i < N; ++i) {
            if (literal(names[i])) {
                index = int(i);
                return true;
            }
        }
        return false;
    }

    bool dayName(const std::array<std::string_view, 7>& names) {
        int ignored;
        return name(names, ignored);
    }

    bool month(int& month) {
        if (!name(monthNames, month)) return false;
        ++month;
        return true;
    }

    bool clock(DateFields& f) {
        return number(2, f.hour) && literal(":") && number(2, f.minute) && literal(":") && number(2, f.second);
    }

    // A zone abbreviation such as "GMT", "PST" or "CEST": 3 to 5 upper-case
    // letters.
    bool zoneAbbreviation() {
        size_t n = 0;
        while (n < rest_.size() && rest_[n] >= 'A' && rest_[n] <= 'Z') ++n;
        if (n < 3 || n > 5) return false;
        rest_.remove_prefix(n);
        return true;
    }

private:
    std::string_view rest_;
};

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<DateFields> readImfFixdate(std::string_view text) {
    LayoutReader r(text);
    DateFields f;
    if (r.dayName(dayNames) && r.literal(", ") && r.number(2, f.day) && r.literal(" ") && r.month(f.month) &&
        r.literal(" ") && r.number(4, f.year) && r.literal(" ") && r.clock(f) && r.literal(" GMT") && r.done())
        return f;
    return std::nullopt;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; the zone is read as UTC whatever it
// names.
std::optional<DateFields> readRfc850(std::string_view text) {
    LayoutReader r(text);
    DateFields f;
    if (r.dayName(longDayNames) && r.literal(", ") && r.number(2, f.day) && r.literal("-") && r.month(f.month) &&
        r.literal("-") && r.number(2, f.year) && r.literal(" ") && r.clock(f) && r.literal(" ") &&
        r.zoneAbbreviation() && r.done()) {
        f.year += f.year >= 69 ? 1900 : 2000;
        return f;
    }
    return std::nullopt;
}

// "Sun Nov  6 08:49:37 1994"; the day is two digits or a blank and one.
std::optional<DateFields> readAsctime(std::string_view text) {
    LayoutReader r(text);
    DateFields f;
    if (r.dayName(dayNames) && r.literal(" ") && r.month(f.month) && r.literal(" ") &&
        (r.literal(" ") ? r.number(1, f.day) : r.number(2, f.day)) && r.literal(" ") && r.clock(f) && r.literal(" ") &&
        r.number(4, f.year) && r.done())
        return f;
    return std::nullopt;
}

std::optional<int64_t> toUnixSeconds(const DateFields& f) {
    if (f.day < 1 || f.day > daysInMonth(f.year, f.month) || f.hour > 23 || f.minute > 59 || f.second > 59)
        return std::nullopt;
    return daysFromCivil({f.year, f.month, f.day}) * secondsPerDay + f.hour * 3600 + f.minute * 60 + f.second;
}

}  // namespace

// Times outside the years 0000-9999 are written as the nearest end of that
// range: a four-digit year is all the layout has room for.
void formatHttpDate(int64_t unixSeconds, char out[httpDateSize]) {
    const int64_t t = std::clamp(unixSeconds, earliest, latest);
    const int64_t days = (t >= 0 ? t : t - (secondsPerDay - 1)) / secondsPerDay;
    const int64_t secondOfDay = t - days * secondsPerDay;
    const CivilDate date = civilFromDays(days);
    const int64_t weekday = (days % 7 + 11) % 7;  // 1970-01-01 was a Thursday

    char* p = putText(out, dayNames[size_t(weekday)]);
    p = putText(p, ", ");
    p = putDigits(p, date.day, 2);
    *p++ = ' ';
    p = putText(p, monthNames[size_t(date.month - 1)]);
    *p++ = ' ';
    p = putDigits(p, date.year, 4);
    *p++ = ' ';
    p = putDigits(p, secondOfDay / 3600, 2);
    *p++ = ':';
    p = putDigits(p, secondOfDay / 60 % 60, 2);
    *p++ = ':';
    p = putDigits(p, secondOfDay % 60, 2);
    putText(p, " GMT");
}

std::string httpDate(int64_t unixSeconds) {
    std::string s(httpDateSize, '\0');
    formatHttpDate(unixSeconds, s.data());
    return s;
}

std::optional<int64_t> parseHttpDate(std::string_view text) {
    std::optional<DateFields> fields = readImfFixdate(text);
    if (!fields) fields = readRfc850(text);
    if (!fields) fields = readAsctime(text);
    if (!fields) return std::nullopt;
    return toUnixSeconds(*fields);
}

int64_t wallClockSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec);
}

std::string_view currentHttpDate(int64_t (*clock)()) {
    thread_local int64_t second = -1;
    thread_local char text[httpDateSize];
    const int64_t now = clock();
    if (now != second) {
        second = now;
        formatHttpDate(second, text);
    }
    return {text, sizeof text};
}

}  // namespace http
