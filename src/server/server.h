#pragma once

#include <string_view>

#include "base/result.h"
#include "server/routes.h"

namespace server {

// Listens on `address` (":9999") and serves every connection through
// `routes` on an io_context run by one thread per core. Returns only the
// failure that ended listening.
Error runServer(std::string_view address, const RouteTable& routes);

}  // namespace server
