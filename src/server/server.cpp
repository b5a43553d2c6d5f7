#include "server/server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "net/listener.h"
#include "server/connection.h"

namespace server {

Error runServer(std::string_view address, const RouteTable& routes) {
    Result<net::Listener> listener = net::listenTCP(address);
    if (!listener) return listener.error();

    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    asio::io_context io{int(threads)};
    asio::ip::tcp::acceptor acceptor(io, listener->ipv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(),
                                     listener->fd);
    std::optional<Error> ended;
    auto onConnection = [&](asio::ip::tcp::socket s) {
        asio::co_spawn(io, serveConnection(std::move(s), routes), asio::detached);
    };
    asio::co_spawn(io, net::acceptLoop(acceptor, listener->localText, onConnection),
                   [&](std::exception_ptr, Error e) {
                       ended = std::move(e);
                       io.stop();
                   });
    std::vector<std::jthread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
    return ended ? *ended : failure("listen tcp " + std::string(address) + ": stopped");
}

}  // namespace server
