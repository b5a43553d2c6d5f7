// Content types: by file extension from the process-wide extension table, and
// by content from a body's first bytes.
#pragma once

#include <string_view>

namespace mime {

// The extension of a file name, its "." included: "archive.tar.gz" gives
// ".gz"; a name without "." in its last path segment gives empty text.
std::string_view extensionOf(std::string_view fileName);

// The content type for an extension such as ".html", or empty text when none
// is known. The first call builds the table (the built-ins extended from
// /etc/mime.types); callers arriving meanwhile wait, later calls only read.
// The view points into the table, which lives and stays unchanged until the
// process ends, so no call allocates for extensions of up to 10 ASCII bytes.
std::string_view contentTypeForExtension(std::string_view extension);

// The content type detected from the first 512 bytes of a body; never empty.
// The result is a constant string.
std::string_view sniffContentType(std::string_view data);

}  // namespace mime
