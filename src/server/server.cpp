#include "server/server.h"

#include <malloc.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "net/listener.h"
#include "server/connection.h"

namespace server {

namespace {

// The memory that a burst of connections freed goes back to the system once
// a thread has seen no connection end for a while; until then the allocator
// keeps it for the next connections.
class MemoryReturn {
public:
    explicit MemoryReturn(asio::io_context& io) : timer_(io) {}

    void connectionEnded() {
        lastEnd_ = std::chrono::steady_clock::now();
        if (waiting_) return;
        waiting_ = true;
        waitQuiet(quiet);
    }

private:
    static constexpr std::chrono::milliseconds quiet{1000};

    void waitQuiet(std::chrono::steady_clock::duration wait) {
        timer_.expires_after(wait);
        timer_.async_wait([this](std::error_code ec) {
            if (ec) return;
            const auto since = std::chrono::steady_clock::now() - lastEnd_;
            if (since < quiet) return waitQuiet(quiet - since);
            waiting_ = false;
            ::malloc_trim(0);
        });
    }

    asio::steady_timer timer_;
    std::chrono::steady_clock::time_point lastEnd_;
    bool waiting_ = false;
};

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
    std::vector<std::unique_ptr<MemoryReturn>> memory;
    for (auto& io : contexts) memory.push_back(std::make_unique<MemoryReturn>(*io));
    const auto protocol = listener.ipv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
    asio::ip::tcp::acceptor acceptor(*contexts[0], protocol, listener.fd);
    size_t next = 0;
    auto onConnection = [&](int fd) {
        const size_t at = next++ % contexts.size();
        asio::io_context& io = *contexts[at];
        asio::ip::tcp::socket socket(io);
        std::error_code ec;
        socket.assign(protocol, fd, ec);
        if (ec) {
            ::close(fd);
            return;
        }
        // The connection's frame is made on its own thread, from that
        // thread's arena: frames made here would sit among the descriptor
        // records that the acceptor's thread keeps for reuse and pin their
        // pages after a burst.
        asio::post(io, [&io, &routes, &returner = *memory[at], socket = std::move(socket)]() mutable {
            asio::co_spawn(io, serveConnection(std::move(socket), routes),
                           [&returner](std::exception_ptr) { returner.connectionEnded(); });
        });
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
