// One accepted connection: reads requests one at a time, hands each to the
// route table, and frames every reply on the wire.
#pragma once

#include <asio/ip/tcp.hpp>

#include "server/routes.h"

namespace server {

// Serves the connection until it is closed. Never throws.
asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, const RouteTable& routes);

}  // namespace server
