// Full TLS handshakes of the upstream client, one after another on each of
// THREADS threads, against the server at HOST:PORT (arguments) for SECONDS
// (argument): each dials, makes the whole handshake with the chain verified
// for HOST, and closes. It prints the handshakes per second, the
// microseconds of CPU (user and system, all threads) per handshake, which
// other load on the machine moves less, and the failures. The trust store
// is the system's (SSL_CERT_FILE applies).
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "client/handshake.h"
#include "net/dialer.h"
#include "net/resolver.h"
#include "net/tcp_stream.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Tally {
    std::atomic<long> done{0};
    std::atomic<long> failed{0};
};

asio::awaitable<void> handshakeLoop(net::Resolver& resolver, std::string host, uint16_t port, Clock::time_point end,
                                    Tally& tally) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    while (Clock::now() < end) {
        Result<asio::ip::tcp::socket> socket = co_await net::dial(ex, resolver, host, port);
        if (!socket) {
            ++tally.failed;
            continue;
        }
        auto stream = std::make_unique<net::TcpStream>(std::move(*socket), host);
        Result<client::SecuredStream> secured = co_await client::secureStream(std::move(stream), host);
        if (!secured) {
            if (tally.failed++ == 0) std::fprintf(stderr, "handshake: %s\n", secured.error().text.c_str());
            continue;
        }
        secured->stream->close();
        ++tally.done;
    }
}

long number(const char* text) {
    long n = 0;
    const std::string_view s(text);
    if (std::from_chars(s.data(), s.data() + s.size(), n).ec != std::errc()) {
        std::fprintf(stderr, "not a number: %s\n", text);
        std::exit(2);
    }
    return n;
}

double cpuSeconds() {
    rusage used{};
    getrusage(RUSAGE_SELF, &used);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(used.ru_utime) + seconds(used.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s HOST PORT SECONDS THREADS\n", argv[0]);
        return 2;
    }
    const std::string host = argv[1];
    const auto port = uint16_t(number(argv[2]));
    const long seconds = number(argv[3]), threads = number(argv[4]);
    net::Resolver resolver;
    Tally tally;
    const Clock::time_point start = Clock::now(), end = start + std::chrono::seconds(seconds);
    std::vector<std::thread> running;
    for (long i = 0; i < threads; ++i)
        running.emplace_back([&] {
            asio::io_context io;
            asio::co_spawn(io, handshakeLoop(resolver, host, port, end, tally), asio::detached);
            io.run();
        });
    for (std::thread& t : running) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double done = double(std::max(tally.done.load(), 1L));
    std::printf("%.1f %.0f %ld\n", double(tally.done) / elapsed, cpuSeconds() * 1e6 / done, tally.failed.load());
}
