// The HTML listing of a directory: "<pre>", one link per entry, "</pre>".
// No document head and no link to the parent directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace files {

struct DirEntry {
    std::string name;
    bool isDir = false;
};

inline constexpr std::string_view listingHead = "<pre>\n";
inline constexpr std::string_view listingTail = "</pre>\n";

// Ascending by the names' bytes: upper case before lower case, directories
// and files mixed.
void sortEntries(std::vector<DirEntry>& entries);

// Replaces `out` with the entry's line: <a href="LINK">TEXT</a> and a line
// feed, where a directory's name gets a trailing "/".
void formatListingLine(std::string& out, const DirEntry& entry);

// The href of a name: path-escaped, with "./" in front when a ":" comes
// before any "/" (so "a:b" is not read as a scheme); "*" stays "*".
void appendEntryLink(std::string& out, std::string_view name);

}  // namespace files
