/*
 * Checks the character-class helpers: which texts count as HTTP tokens and which as MIME tokens,
 * and which bytes each trim function removes from the ends.
 */
#include "http/lex.h"

#include <gtest/gtest.h>

namespace {

// Empty text, separators, DEL and non-ASCII bytes fail both checks.
TEST(Lex, HttpAndMimeTokens) {
    // clang-format off
    const struct {
        std::string_view text;
        bool http, mime;
    } rows[] = {
        {"text", true, true},
        {"x-y.z~!#$%&'*+^_`|", true, true},
        {"{x}", false, true},  // braces: a MIME token, not an HTTP one
        {"", false, false},
        {"a b", false, false},
        {"a/b", false, false},
        {"a=b", false, false},
        {"a\x7f", false, false},
        {"caf\xC3\xA9", false, false},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(http::isToken(row.text), row.http);
        EXPECT_EQ(http::isMimeToken(row.text), row.mime);
    }
}

// trimBlanks removes only spaces and tabs, so text framed by CR or LF comes back unchanged.
// trimSpace removes CR and LF as well.
TEST(Lex, Trims) {
    const struct {
        std::string_view in, blanks, space;
    } rows[] = {
        {" \ta b\t ", "a b", "a b"},
        {"\r\n x\t\r\n", "\r\n x\t\r\n", "x"},
        {"\t", "", ""},
        {"\r\n", "\r\n", ""},
        {"", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(http::trimBlanks(row.in), row.blanks);
        EXPECT_EQ(http::trimSpace(row.in), row.space);
    }
}

}  // namespace
