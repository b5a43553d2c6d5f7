// The system's table of media types, /etc/mime.types on Linux: one type per
// line followed by its extensions, blanks or tabs between fields, "#" starting
// a comment. Each listed extension, with a leading ".", is added to the table
// with that type, line by line, so a later line wins.
#pragma once

#include <string>
#include <string_view>

namespace mime {

class ExtensionTable;

void addMimeTypes(std::string_view contents, ExtensionTable& table);

// The built-ins extended by the file at `path`; a file that is missing or
// cannot be read to its end adds nothing.
ExtensionTable buildExtensionTable(const std::string& path);

}  // namespace mime
