/*
 * Checks how one directory entry becomes an HTML listing line, and how entries are ordered.
 * formatListingLine overwrites its output string for each case, because the loop reuses one
 * string. Links are percent-encoded and texts are HTML-escaped, and a directory gets a trailing
 * slash in both. A name whose ":" comes before any "/" gets a "./" prefix.
 */
#include "files/listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace files {
namespace {

// The "x&y" row shows that the link and the text are escaped differently: "&" stays as it is in
// the href but becomes "&amp;" in the text.
TEST(ListingLine, LinksAreEscapedAndTextsHtmlEscaped) {
    struct Case {
        DirEntry entry;
        const char* line;
    };
    const Case cases[] = {
        {{"A.txt", false}, "<a href=\"A.txt\">A.txt</a>\n"},
        {{"c d", true}, "<a href=\"c%20d/\">c d/</a>\n"},
        {{"x&y", false}, "<a href=\"x&y\">x&amp;y</a>\n"},
        {{"<\"'>", false}, "<a href=\"%3C%22%27%3E\">&lt;&#34;&#39;&gt;</a>\n"},
        {{"?#%", false}, "<a href=\"%3F%23%25\">?#%</a>\n"},
        {{"\xc3\xbc", false}, "<a href=\"%C3%BC\">\xc3\xbc</a>\n"},
        {{"keep-_.~$+,;=@", false}, "<a href=\"keep-_.~$+,;=@\">keep-_.~$+,;=@</a>\n"},
        // A ":" before any "/" would read as a scheme.
        {{"a:b", false}, "<a href=\"./a:b\">a:b</a>\n"},
        {{"a:b", true}, "<a href=\"./a:b/\">a:b/</a>\n"},
        {{"*", false}, "<a href=\"*\">*</a>\n"},
        {{"*", true}, "<a href=\"%2A/\">*/</a>\n"},
    };
    std::string line;
    for (const Case& c : cases) {
        formatListingLine(line, c.entry);
        EXPECT_EQ(line, c.line);
    }
}

// The colon follows a slash, so it cannot read as a scheme and the link is left as given.
TEST(ListingLine, ColonAfterSlashNeedsNoPrefix) {
    std::string link;
    appendEntryLink(link, "a/b:c");
    EXPECT_EQ(link, "a/b:c");
}

// Bytes compare as unsigned values, so upper case sorts before lower case, and the name starting
// with byte 0xc3 sorts after "c d" because 0xc3 is greater than 'c'.
TEST(SortEntries, ByUnsignedBytes) {
    std::vector<DirEntry> entries = {
        {"b.txt", false}, {"\xc3\xa9", false}, {"c d", true}, {"a", false}, {"A.txt", false}, {"B", true},
    };
    sortEntries(entries);
    std::vector<std::string> names;
    for (const DirEntry& e : entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"A.txt", "B", "a", "b.txt", "c d", "\xc3\xa9"}));
}

}  // namespace
}  // namespace files
