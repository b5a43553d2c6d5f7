#pragma once

#include <string_view>

namespace http {

// The reason phrase of a status code, or "" for a code without one.
std::string_view statusText(int code);

// A status from 100 to 199, 204 or 304 carries no body.
inline bool statusAllowsBody(int code) { return !((code >= 100 && code <= 199) || code == 204 || code == 304); }

}  // namespace http
