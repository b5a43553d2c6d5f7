#pragma once

#include <string>
#include <string_view>

namespace http {

// Lexical cleaning with "/" as the only separator: runs of "/" collapse,
// "." segments go, ".." removes the segment before it (at the root it is
// simply dropped), and no trailing "/" is left except for the root itself.
// An empty or all-dotted relative path gives ".".
std::string cleanPath(std::string_view path);

}  // namespace http
