/*
 * Checks the helpers in mime/unicode.h. These cover lower casing of single code points and of
 * UTF-8 text, testing for and trimming white space, and converting UTF-16 to UTF-8.
 */
#include "mime/unicode.h"

#include <gtest/gtest.h>

namespace {

// Each mapping yields exactly one code point, so U+0130 becomes plain i and U+1E9E becomes U+00DF.
// Code points without a lower form come back unchanged.
TEST(Unicode, SimpleLowerCase) {
    // clang-format off
    struct Row {
        char32_t upper;
        char32_t lower;
    } rows[] = {
        {U'A', U'a'},         {U'a', U'a'},         {U'[', U'['},
        {U'\u00C9', U'\u00E9'}, {U'\u00D7', U'\u00D7'}, {U'\u00DF', U'\u00DF'},
        {U'\u0100', U'\u0101'}, {U'\u0101', U'\u0101'}, {U'\u0130', U'i'},
        {U'\u0131', U'\u0131'}, {U'\u0139', U'\u013A'}, {U'\u013A', U'\u013A'},
        {U'\u0178', U'\u00FF'}, {U'\u017D', U'\u017E'}, {U'\u0386', U'\u03AC'},
        {U'\u038F', U'\u03CE'}, {U'\u0391', U'\u03B1'}, {U'\u03A2', U'\u03A2'},
        {U'\u03A3', U'\u03C3'}, {U'\u03F4', U'\u03B8'}, {U'\u0401', U'\u0451'},
        {U'\u0416', U'\u0436'}, {U'\u0460', U'\u0461'}, {U'\u04C0', U'\u04CF'},
        {U'\u04C1', U'\u04C2'}, {U'\u0500', U'\u0501'}, {U'\u212A', U'k'},
        {U'\u4E00', U'\u4E00'},
        // Scripts beyond Europe's: fullwidth Latin, Armenian, Georgian,
        // Cherokee and Deseret (outside the Basic Multilingual Plane).
        {U'\uFF21', U'\uFF41'}, {U'\uFF41', U'\uFF41'}, {U'\u0531', U'\u0561'},
        {U'\u10A0', U'\u2D00'}, {U'\u1C90', U'\u10D0'}, {U'\u13A0', U'\uAB70'},
        {U'\u13F0', U'\u13F8'}, {U'\U00010400', U'\U00010428'}, {U'\U00010428', U'\U00010428'},
        {U'\u1E9E', U'\u00DF'}, {U'\U0001E900', U'\U0001E922'},
    };
    // clang-format on
    for (const Row& row : rows) {
        // The trace is in hex, so a failing row names its code point as the table writes it.
        SCOPED_TRACE(testing::Message() << std::hex << uint32_t(row.upper));
        EXPECT_EQ(mime::simpleLower(row.upper), row.lower);
    }
}

TEST(Unicode, LowerCaseKeepsBytesThatAreNotUtf8) {
    // Valid sequences are lowered, while a lone \xFF and a lead byte cut off at the end pass
    // through untouched.
    EXPECT_EQ(mime::toLowerUnicode(".\xFF\xC3\x89T\xE2\x84\xAA\xC3"), ".\xFF\xC3\xA9tk\xC3");
    EXPECT_EQ(mime::toLowerUnicode(".\xEF\xBC\xA1\xF0\x90\x90\x80"), ".\xEF\xBD\x81\xF0\x90\x90\xA8");
}

TEST(Unicode, WhiteSpace) {
    for (char32_t c : {U'\t', U'\v', U'\r', U' ', U'\u0085', U'\u00A0', U'\u2000', U'\u202F', U'\u3000'})
        EXPECT_TRUE(mime::isUnicodeSpace(c)) << uint32_t(c);
    // Zero width space, byte order mark and soft hyphen are not white space, though U+0085 and
    // U+00A0 are.
    for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'\u00AD'}) EXPECT_FALSE(mime::isUnicodeSpace(c)) << uint32_t(c);
    EXPECT_EQ(mime::trimUnicodeSpace("\xC2\xA0 a b\t\xE3\x80\x80"), "a b");
    // Trimming stops at a byte that is not UTF-8 and keeps it.
    EXPECT_EQ(mime::trimUnicodeSpace(" \xFF "), "\xFF");
    EXPECT_EQ(mime::trimUnicodeSpace(" \t "), "");
}

TEST(Unicode, Utf16ToUtf8) {
    EXPECT_EQ(mime::utf16ToUtf8(u".\u00E9\U0001F600"), ".\xC3\xA9\xF0\x9F\x98\x80");
    // Each unpaired surrogate becomes the same three bytes, while the x between them passes
    // unchanged.
    EXPECT_EQ(mime::utf16ToUtf8(std::u16string{char16_t(0xD800), u'x', char16_t(0xDC00)}), "\xEF\xBF\xBDx\xEF\xBF\xBD");
}

}  // namespace
