#include "os/quote.h"

#include <gtest/gtest.h>

namespace {

TEST(QuoteString, EscapesWhatWouldNotReadBack) {
    const struct {
        std::string_view text;
        std::string_view quoted;
    } cases[] = {
        {"xdg-open", R"("xdg-open")"},
        {"", R"("")"},
        {R"(C:\Windows\rundll32)", R"("C:\\Windows\\rundll32")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {"a\nb\tc\r\a\b\f\v", R"("a\nb\tc\r\a\b\f\v")"},
        {std::string_view("nul\0esc\x1b"
                          "del\x7f",
                          12),
         R"("nul\x00esc\x1bdel\x7f")"},
        {"打开 ünï", R"("打开 ünï")"},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        {"bad \xff byte", R"("bad \xff byte")"},
        {"cut \xE6\x89", R"("cut \xe6\x89")"},
        {"surrogate \xED\xA0\x80", R"("surrogate \xed\xa0\x80")"},
        {"c1 \xC2\x85", R"("c1 \u0085")"},
        {"line\xE2\x80\xA8separator", R"("line\u2028separator")"},
        {"bidi \xE2\x80\xAE"
         "gnp.exe",
         R"("bidi \u202egnp.exe")"},
        {"\xEF\xBB\xBF"
         "bom",
         R"("\ufeffbom")"},
    };
    // The NUL case gives an explicit length of 12, so the string_view keeps the byte where a C
    // string would end.
    for (const auto& c : cases) EXPECT_EQ(quoteString(c.text), c.quoted);
}

}  // namespace
