// Host names to their ASCII form (IDNA 2008 with the UTS #46 mapping, as
// browsers resolve them), through libidn2.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace client {

// An ASCII name is kept as it is, letter case included; any other is
// mapped (lower-cased, normalised) and converted label by label to "xn--".
Result<std::string> idnaToAscii(std::string_view host);

}  // namespace client
