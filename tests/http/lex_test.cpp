#include "http/lex.h"

#include <gtest/gtest.h>

namespace {

TEST(Lex, HttpAndMimeTokens) {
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
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(http::isToken(row.text), row.http);
        EXPECT_EQ(http::isMimeToken(row.text), row.mime);
    }
}

TEST(Lex, HexValue) {
    const struct {
        char c;
        int value;
    } rows[] = {
        {'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
        {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {' ', -1},
    };
    for (const auto& row : rows) EXPECT_EQ(http::hexValue(row.c), row.value) << row.c;
}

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
