// Media type parsing: the syntax of RFC 2045 section 5.1 with the parameter
// extensions of RFC 2231 (continued and encoded values), and the rebuilt
// "type/subtype; name=value" form.
//
// Deliberate limits: only the charsets US-ASCII and UTF-8 are decoded (a value
// in any other charset, or with a bad percent escape, reads as empty), and a
// "*" name that is not a well-formed RFC 2231 part is dropped.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace mime {

struct MediaType {
    // "type/subtype", or a bare "type"; lower-cased.
    std::string type;
    // Lower-cased name to value, in ascending byte order of name.
    std::map<std::string, std::string, std::less<>> params;

    bool operator==(const MediaType&) const = default;
};

Result<MediaType> parseMediaType(std::string_view text);

// The type, then every parameter as "; name=value", values that are not tokens
// in double quotes. Empty when any value holds a byte outside ASCII.
std::string formatMediaType(const MediaType& mediaType);

}  // namespace mime
