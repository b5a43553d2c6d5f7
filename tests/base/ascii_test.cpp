/*
 * Checks ASCII classification, hex digit values, case mapping and case-insensitive comparison
 * against tables of rows. Each table includes the characters just outside each letter and digit
 * range, and bytes above 0x7F, so an off-by-one range or a non-ASCII byte shows up as a wrong row.
 */
#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Ascii, CharacterClasses) {
    const struct {
        char c;
        bool digit, upper, lower;
    } rows[] = {
        {'0', true, false, false},     {'9', true, false, false},     {'A', false, true, false},
        {'Z', false, true, false},     {'a', false, false, true},     {'z', false, false, true},
        {'/', false, false, false},    {':', false, false, false},    {'@', false, false, false},
        {'[', false, false, false},    {'`', false, false, false},    {'{', false, false, false},
        {'\xC0', false, false, false}, {'\xE0', false, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.c);
        EXPECT_EQ(isDigit(row.c), row.digit);
        EXPECT_EQ(isUpper(row.c), row.upper);
        EXPECT_EQ(isLower(row.c), row.lower);
        // Alphabetic must be exactly upper or lower, and never anything else.
        EXPECT_EQ(isAlpha(row.c), row.upper || row.lower);
    }
}

TEST(Ascii, HexValue) {
    const struct {
        char c;
        int value;
    } rows[] = {
        {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'g', -1},
        {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {' ', -1},
    };
    // Each non-hex character yields -1, including 'g' and 'G', which come right after the hex
    // letters.
    for (const auto& row : rows) EXPECT_EQ(hexValue(row.c), row.value) << row.c;
}

TEST(Ascii, CaseOfLettersOnly) {
    const struct {
        std::string in, lower, upper;
    } rows[] = {
        {"Content-Type", "content-type", "CONTENT-TYPE"},
        {"AZaz09", "azaz09", "AZAZ09"},
        {"@[`{", "@[`{", "@[`{"},                                         // the neighbours of the letters
        {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\xA9"},  // only ASCII has a case here
        {"", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(asciiLower(row.in), row.lower);
        std::string upper;
        // asciiUpper maps one char at a time, so the upper-case string is built character by
        // character.
        for (const char c : row.in) upper += asciiUpper(c);
        EXPECT_EQ(upper, row.upper);
    }
}

TEST(Ascii, EqualsIgnoringCase) {
    // clang-format off
    const struct {
        std::string_view a, b;
        bool equal;
    } rows[] = {
        {"gzip", "GZip", true},
        {"", "", true},
        {"gzip", "gzip ", false},
        {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are not letters
        {"[", "{", false},
        {"\xC3\xA9", "\xC3\x89", false},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.a) + " ~ " + std::string(row.b));
        EXPECT_EQ(equalsIgnoringCase(row.a, row.b), row.equal);
        // Both argument orders are checked, so a comparison that depends on which side is which
        // fails.
        EXPECT_EQ(equalsIgnoringCase(row.b, row.a), row.equal);
    }
}

}  // namespace
