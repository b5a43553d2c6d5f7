/*
 * Checks mime::parseMediaType and mime::formatMediaType with tables. Accepted text must give the
 * expected lowered type and decoded parameters, refused text must give a failed Result, and
 * formatted output must parse back to an equal MediaType.
 */
#include "mime/media_type.h"

#include <gtest/gtest.h>

namespace {

using Params = std::map<std::string, std::string, std::less<>>;

TEST(ParseMediaType, Accepts) {
    struct Row {
        std::string_view text;
        std::string type;
        Params params;
    } rows[] = {
        {"text/html", "text/html", {}},
        {" Text/HTML ; Charset=UTF-8 ", "text/html", {{"charset", "UTF-8"}}},
        {"text", "text", {}},
        {"\u00A0image/png\u3000", "image/png", {}},
        {"\u0130MAGE/PNG", "image/png", {}},
        {"text/plain;", "text/plain", {}},
        {"text/plain ; ", "text/plain", {}},
        {"a/b;x=1;Y=2", "a/b", {{"x", "1"}, {"y", "2"}}},
        {"a/b ;\tn = v ", "a/b", {{"n", "v"}}},
        {"a/b; q=\"x y;z\"", "a/b", {{"q", "x y;z"}}},
        {R"(a/b; q="x\"y\\z")", "a/b", {{"q", R"(x"y\z)"}}},
        {R"(a/b; q="x\ay")", "a/b", {{"q", R"(x\ay)"}}},
        {"a/b; q=\"\"", "a/b", {{"q", ""}}},
        {"a/b; q=\"caf\xC3\xA9\"", "a/b", {{"q", "caf\xC3\xA9"}}},
        // RFC 2231 section 4, with the charset named in another case.
        {"a/b; title*=US-ASCII'en-us'This%20is%20%2A%2A%2Afun%2A%2A%2A", "a/b", {{"title", "This is ***fun***"}}},
        {"a/b; t*=utf-8''%C3%A9t%c3%a9", "a/b", {{"t", "\xC3\xA9t\xC3\xA9"}}},
        {"a/b; t*=iso-8859-1''caf%E9", "a/b", {{"t", ""}}},
        {"a/b; t*=utf-8''bad%2", "a/b", {{"t", ""}}},
        {"a/b; t*=utf-8''bad%zz", "a/b", {{"t", ""}}},
        {"a/b; t*=no-quotes", "a/b", {{"t", ""}}},
        // RFC 2231 section 3: continuations, joined in index order.
        {"a/b; url*1=\"example.org/x\"; url*0=\"ftp://\"", "a/b", {{"url", "ftp://example.org/x"}}},
        {"a/b; t*0*=utf-8''%C3%A9; t*1=-; t*2*=%C3%A9", "a/b", {{"t", "\xC3\xA9-\xC3\xA9"}}},
        {"a/b; t*0*=koi8-r''%C3; t*1=x", "a/b", {{"t", ""}}},
        {"a/b; t*0=a; t*2=c", "a/b", {{"t", "a"}}},
        {"a/b; t*1=x", "a/b", {}},
        {"a/b; t*x=1; t*01=2", "a/b", {}},
        {"a/b; t=plain; t*=utf-8''wins", "a/b", {{"t", "wins"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        Result<mime::MediaType> parsed = mime::parseMediaType(row.text);
        ASSERT_TRUE(parsed) << parsed.error().text;
        EXPECT_EQ(parsed->type, row.type);
        // Continuations stop at the first missing index, so t*0=a; t*2=c gives a. A name without a
        // *0 piece, or with an index such as x or 01, is dropped, and an extended t* replaces a
        // plain t.
        EXPECT_EQ(parsed->params, row.params);
    }
}

// Among these are a name repeated with only its case changed, an empty parameter between
// semicolons, and a quoted value with a bare CR, a backslash before a line feed, or no closing
// quote.
TEST(ParseMediaType, Refuses) {
    const std::string_view rows[] = {
        "",
        "  ",
        "text/",
        "/plain",
        "text/plain/x",
        "te xt/plain",
        "text/pl@in",
        "text/plain a=b",
        "text/plain; a",
        "text/plain; a=",
        "text/plain; =b",
        "text/plain; a=b c",
        "text/plain;;",
        "text/plain; a=b;; ",
        "text/plain; a=b; a=c",
        "text/plain; A=b; a=c",
        "text/plain; t*=x; t*=y",
        "text/plain; a=\"open",
        "text/plain; a=\"x\ry\"",
        "text/plain; a=\"x\\\ny\"",
        "text/plain; a=\"x\\\"",
    };
    for (std::string_view text : rows) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(mime::parseMediaType(text));
    }
}

TEST(FormatMediaType, SortsNamesAndQuotesNonTokens) {
    mime::MediaType mediaType{"text/plain", {{"z", "a b"}, {"charset", "utf-8"}, {"q", R"(x"y\z)"}, {"e", ""}}};
    // The map keeps names sorted. Empty values and values with a space are quoted, and the quote
    // and backslash in q are escaped.
    EXPECT_EQ(mime::formatMediaType(mediaType), R"(text/plain; charset=utf-8; e=""; q="x\"y\\z"; z="a b")");
    Result<mime::MediaType> again = mime::parseMediaType(mime::formatMediaType(mediaType));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, mediaType);

    mediaType.params["n"] = "caf\xC3\xA9";
    // One value with bytes beyond ASCII makes the whole result an empty string.
    EXPECT_EQ(mime::formatMediaType(mediaType), "");
}

}  // namespace
