#include "server/server.h"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "net/listener.h"
#include "server/connection.h"

namespace server {

namespace {

// One io_context per thread: connections are dealt out in turn, and each
// stays on its thread, so no two threads contend for one scheduler.
Error serve(net::Listener& listener, const RouteTable& routes) {
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
    for (unsigned i = 0; i < threads; ++i) {
        contexts.push_back(std::make_unique<asio::io_context>(ASIO_CONCURRENCY_HINT_UNSAFE_IO));
        busy.push_back(asio::make_work_guard(*contexts.back()));
    }
    const auto protocol = listener.ipv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
    asio::ip::tcp::acceptor acceptor(*contexts[0], protocol, listener.fd);
    size_t next = 0;
    auto onConnection = [&](int fd) {
        asio::io_context& io = *contexts[next++ % contexts.size()];
        asio::ip::tcp::socket socket(io);
        std::error_code ec;
        socket.assign(protocol, fd, ec);
        if (ec) {
            ::close(fd);
            return;
        }
        asio::co_spawn(io, serveConnection(std::move(socket), routes), asio::detached);
    };
    std::optional<Error> ended;
    asio::co_spawn(*contexts[0], net::acceptLoop(acceptor, listener.localText, onConnection),
                   [&](std::exception_ptr, Error e) {
                       ended = std::move(e);
                       for (auto& io : contexts) io->stop();
                   });
    std::vector<std::jthread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io = *contexts[i]] { io.run(); });
    contexts[0]->run();
    for (auto& t : pool) t.join();
    return ended ? *ended : failure("listen tcp " + listener.localText + ": stopped");
}

}  // namespace

Error runServer(std::string_view address, const RouteTable& routes) {
    Result<net::Listener> listener = net::listenTCP(address);
    if (!listener) return listener.error();
    try {
        return serve(*listener, routes);
    } catch (const std::system_error& e) {
        // Setting up the I/O contexts failed, e.g. with no descriptors left.
        return failure(net::networkError("listen", address, "", e.code().value()));
    }
}

}  // namespace server
