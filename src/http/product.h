// The name in the client's product token, the same over every protocol:
// "relay/1.1" in HTTP/1.1's "User-Agent", "relay/2.0" over HTTP/2.
#pragma once

#include <string_view>

namespace http {

inline constexpr std::string_view kProductName = "relay";

}  // namespace http
