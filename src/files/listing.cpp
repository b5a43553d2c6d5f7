/*
 * Builds the lines of a directory listing. Entries are sorted by name, and each line links a
 * path-escaped href to the HTML-escaped name, with a directory's name ending in "/".
 */
#include "files/listing.h"

#include <algorithm>

#include "http/html.h"
#include "http/target.h"

namespace files {

void sortEntries(std::vector<DirEntry>& entries) {
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
}

void appendEntryLink(std::string& out, std::string_view name) {
    if (name == "*") {
        out += name;
        return;
    }
    const size_t start = out.size();
    http::appendEscapedPath(out, name);
    const std::string_view link = std::string_view(out).substr(start);
    const size_t colon = link.find(':');
    // The test runs on the escaped text, and only a colon before any slash makes the href look
    // like a scheme: "a:b" becomes "./a:b", while "d/a:b" stays as it is.
    if (colon != std::string_view::npos && link.substr(0, colon).find('/') == std::string_view::npos) {
        out.insert(start, "./");
    }
}

void formatListingLine(std::string& out, const DirEntry& entry) {
    std::string name = entry.name;
    if (entry.isDir) name.push_back('/');
    out.assign("<a href=\"");
    appendEntryLink(out, name);
    out += "\">";
    http::appendHtmlEscaped(out, name);
    out += "</a>\n";
}

}  // namespace files
