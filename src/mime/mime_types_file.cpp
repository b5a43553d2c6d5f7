/*
 * Reads mime.types style text into an extension table. addMimeTypes splits the contents at line
 * feeds; addLine takes a line's first field as the type and each later field as an extension.
 * Every entry goes through ExtensionTable::add, so a type that fails to parse is skipped there.
 */
#include "mime/mime_types_file.h"

#include <algorithm>
#include <optional>

#include "mime/extension_table.h"
#include "os/whole_file.h"

namespace mime {

namespace {

constexpr std::string_view fieldSeparators = " \t\r\f\v";

// The next field of a line, or empty text at its end or at a comment.
std::string_view takeField(std::string_view& line) {
    size_t begin = line.find_first_not_of(fieldSeparators);
    // A "#" that starts a field ends the line, so "text/x-a a #b" adds only ".a"; a "#" inside a
    // field stays part of it.
    if (begin == std::string_view::npos || line[begin] == '#') {
        line = {};
        return {};
    }
    line.remove_prefix(begin);
    size_t end = std::min(line.find_first_of(fieldSeparators), line.size());
    std::string_view field = line.substr(0, end);
    line.remove_prefix(end);
    return field;
}

void addLine(std::string_view line, ExtensionTable& table) {
    std::string_view type = takeField(line);
    std::string extension;
    for (std::string_view field; !(field = takeField(line)).empty();) {
        extension = '.';
        extension += field;
        table.add(extension, type);
    }
}

}  // namespace

void addMimeTypes(std::string_view contents, ExtensionTable& table) {
    while (!contents.empty()) {
        size_t end = std::min(contents.find('\n'), contents.size());
        addLine(contents.substr(0, end), table);
        contents.remove_prefix(std::min(end + 1, contents.size()));
    }
}

ExtensionTable buildExtensionTable(const std::string& path) {
    ExtensionTable table;
    if (std::optional<std::string> contents = readWholeFile(path)) addMimeTypes(*contents, table);
    return table;
}

}  // namespace mime
