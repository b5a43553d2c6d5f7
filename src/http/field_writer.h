// Writing header fields onto the wire: one line per value, CR and LF inside
// a value made blanks and white space at its ends removed, so that no value
// can end its line early or start a field of its own.
#pragma once

#include <string>
#include <string_view>

#include "http/headers.h"

namespace http {

void appendField(std::string& out, std::string_view name, std::string_view value);

// Every field, sorted by name in byte order; a name's values keep their
// order.
void appendSortedFields(std::string& out, const HeaderMap& fields);

}  // namespace http
