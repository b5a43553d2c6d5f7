/*
 * Tests net::dial and net::attemptShare. It covers real loopback connections and refusals, lookup
 * failures, a deadline during resolution, and races between address families played by
 * FakeNetwork, a scripted connect step. runDial spawns one dial, runs it for at most a minute and
 * requires that no exception was thrown. The last tests cancel a dial from outside and make two
 * attempts connect together, to see that the loser's connection is closed.
 */
#include "net/dialer.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "gated_lookup.h"
#include "thrown_count.h"

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using net::DialClock;

// as_tuple returns the error code as a value, so a cancelled timer wait ends without throwing an
// exception the tests count.
constexpr auto awaitTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::optional<Result<tcp::socket>> runDial(asio::io_context& io, net::Resolver& resolver, std::string host,
                                           uint16_t port, net::DialOptions options = {}) {
    // Taken before the dial, so that only exceptions thrown during it are counted.
    const size_t thrown = exceptionsThrown();
    std::optional<Result<tcp::socket>> out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            Result<tcp::socket> r = co_await net::dial(io.get_executor(), resolver, host, port, options);
            out.emplace(std::move(r));
        },
        asio::detached);
    // The tests give their dials an hour wherever the rules say they end at
    // once: a dial that waits for that hour fails here instead.
    io.run_for(1min);
    // Whatever the outcome: timers and losing attempts end by error codes.
    EXPECT_EQ(exceptionsThrown() - thrown, 0u) << "exceptions thrown during the dial";
    // Empty when the dial has not finished within the minute.
    return out;
}

std::string failureText(const std::optional<Result<tcp::socket>>& r) {
    if (!r) return "(no outcome)";
    return r->ok() ? "(connected)" : r->error().text;
}

// Every host name gets the same answer, a copy held by the lambda.
net::LookupFunction answering(Result<net::Addresses> answer) {
    return [answer](const std::string&) { return answer; };
}

int socketOption(tcp::socket& s, int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    ::getsockopt(s.native_handle(), level, name, &value, &size);
    return value;
}

TEST(AttemptShare, EqualPartsOfTheTimeLeftWithAFloor) {
    struct Row {
        DialClock::duration left;
        size_t untried;
        DialClock::duration share;
    };
    // The share is the time left divided by the untried attempts, raised to the 2 s floor but not
    // past what is left. For example, 1500 ms over 2 is 750 ms, raised to 2 s, then cut to 1500
    // ms. A zero or negative time left gives 0.
    const Row rows[] = {
        {30s, 1, 30s},       {30s, 3, 10s}, {5s, 2, 2500ms}, {5s, 4, 2s},  // 1.25 s raised to 2 s
        {1500ms, 2, 1500ms},                                               // raised to all that is left
        {0s, 1, 0s},         {-1s, 2, 0s},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.left.count());
        EXPECT_EQ(net::attemptShare(r.left, r.untried, 2s), r.share);
    }
}

TEST(Dial, ConnectsWithKeepAliveOrReportsTheRefusal) {
    asio::io_context io;
    net::Resolver resolver;
    tcp::acceptor listening(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::optional<Result<tcp::socket>> r = runDial(io, resolver, "127.0.0.1", listening.local_endpoint().port());
    ASSERT_EQ(failureText(r), "(connected)");
    tcp::socket& s = r->value();
    EXPECT_EQ(s.remote_endpoint(), listening.local_endpoint());
    // The returned socket has keep-alive with 30 s idle time and interval, and Nagle's algorithm
    // off.
    EXPECT_EQ(socketOption(s, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(socketOption(s, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(socketOption(s, IPPROTO_TCP, TCP_KEEPINTVL), 30);
    EXPECT_EQ(socketOption(s, IPPROTO_TCP, TCP_NODELAY), 1);

    // A bound port that nobody listens on refuses, and no one else can take it.
    tcp::socket bound(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    uint16_t port = bound.local_endpoint().port();
    // run_for left the io_context stopped once its work ran out, so it must be restarted before
    // the next dial can run.
    io.restart();
    EXPECT_EQ(failureText(runDial(io, resolver, "127.0.0.1", port)),
              "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

TEST(Dial, NameResolutionFailures) {
    struct Row {
        Error lookupError;
        const char* text;
    };
    // lookupFailure turns the getaddrinfo code into text, and the dial puts "dial tcp: lookup" and
    // the host before it.
    const Row rows[] = {
        {net::lookupFailure("nosuch.invalid", EAI_NONAME, 0), "dial tcp: lookup nosuch.invalid: no such host"},
        {net::lookupFailure("nosuch.invalid", EAI_AGAIN, 0),
         "dial tcp: lookup nosuch.invalid: getaddrinfo: temporary failure in name resolution"},
    };
    for (const Row& r : rows) {
        asio::io_context io;
        net::Resolver resolver(answering(r.lookupError));
        EXPECT_EQ(failureText(runDial(io, resolver, "nosuch.invalid", 443)), r.text);
    }
}

TEST(Dial, TheDeadlinePassesDuringResolution) {
    GatedResolver gated;  // never answers while the dial waits
    asio::io_context io;
    net::DialOptions options;
    options.timeout = 1ms;
    // Without an answer there is no address to name, so the timeout text has none.
    EXPECT_EQ(failureText(runDial(io, gated.resolver, "slow.test", 443, options)), "dial tcp: i/o timeout");
}

// Hosts that the fake connect step plays: a listening one is really the
// loopback listener, so that its connections are real sockets.
enum class Peer { refuses, silent, listens };

// Plays the hosts in peers for the dial's connect step. It records the order in which attempts
// began in started and counts finished attempts in ended, so a test can see that no attempt was
// left running.
class FakeNetwork {
public:
    // io is declared before listener_, which matters because listener_ is built on it here.
    FakeNetwork() : listener_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

    net::ConnectFunction connector() {
        return [this](tcp::socket& socket, tcp::endpoint to) { return connect(socket, to); };
    }

    asio::io_context io;
    std::map<asio::ip::address, Peer> peers;
    std::vector<std::string> started;  // addresses, in the order their attempts began
    size_t ended = 0;

private:
    asio::awaitable<Result<void>> connect(tcp::socket& socket, tcp::endpoint to) {
        started.push_back(to.address().to_string());
        socket.open(to.protocol());  // as a real attempt does, so that a leak shows
        // peers must list every address the resolver answers with, or at throws.
        Result<void> r = co_await reach(socket, peers.at(to.address()));
        ++ended;
        co_return r;
    }

    asio::awaitable<Result<void>> reach(tcp::socket& socket, Peer peer) {
        switch (peer) {
        case Peer::refuses: co_return failure("connect: connection refused");
        case Peer::silent: {
            // A timer at the clock's maximum never fires, so only cancellation from the dial ends
            // this wait.
            asio::steady_timer never(io, DialClock::time_point::max());
            co_await never.async_wait(awaitTuple);
            co_return failure("connect: operation canceled");
        }
        case Peer::listens: {
            // The socket opened above is closed, and a real loopback connection is made on it
            // instead of to the played address.
            socket.close();
            Result<void> r = co_await net::connectSocket(socket, listener_.local_endpoint());
            co_return r;
        }
        }
        co_return failure("unreachable");
    }

    tcp::acceptor listener_;
};

// Reads /proc/self/fd. Comparing the count before and after the rows shows any socket that was
// left open.
size_t openDescriptors() {
    return size_t(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// Primaries are addresses of the first answer's family, tried in turn, and the other family's
// addresses are fallbacks. In the first row all primaries refuse, so the IPv6 fallback starts at
// once despite its 1 h delay, and the first failure is the one reported.
TEST(Dial, RacesTheAddressFamilies) {
    struct Row {
        const char* name;
        std::vector<std::pair<const char*, Peer>> hosts;  // in the resolver's order
        DialClock::duration timeout, fallbackDelay, minimumShare;
        std::vector<std::string> started;
        const char* outcome;
    };
    // clang-format off
    const Row rows[] = {
        {"primaries in turn, fallbacks at once when they all failed, the first failure reported",
         {{"192.0.2.1", Peer::refuses}, {"2001:db8::1", Peer::refuses}, {"192.0.2.2", Peer::refuses}},
         1h, 1h, 2s,
         {"192.0.2.1", "192.0.2.2", "2001:db8::1"},
         "dial tcp 192.0.2.1:80: connect: connection refused"},
        {"an IPv6 address in brackets",
         {{"2001:db8::1", Peer::refuses}, {"192.0.2.1", Peer::refuses}},
         1h, 1h, 2s,
         {"2001:db8::1", "192.0.2.1"},
         "dial tcp [2001:db8::1]:80: connect: connection refused"},
        {"a fallback connects after the primaries failed",
         {{"2001:db8::1", Peer::refuses}, {"192.0.2.1", Peer::listens}},
         1h, 1h, 2s,
         {"2001:db8::1", "192.0.2.1"},
         "(connected)"},
        {"a fallback wins over a silent primary, which is cancelled",
         {{"2001:db8::1", Peer::silent}, {"192.0.2.1", Peer::listens}},
         1h, 1ms, 2s,
         {"2001:db8::1", "192.0.2.1"},
         "(connected)"},
        {"an attempt out of time gives way to the next",
         {{"192.0.2.1", Peer::silent}, {"192.0.2.2", Peer::refuses}},
         1s, 300ms, 0s,
         {"192.0.2.1", "192.0.2.2"},
         "dial tcp 192.0.2.1:80: i/o timeout"},
    };
    // clang-format on
    size_t descriptors = openDescriptors();
    // In the last row both addresses are IPv4, so there is no fallback. The silent attempt gets 1
    // s / 2 = 500 ms and times out, the next refuses, and the earlier timeout is the one reported.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        FakeNetwork network;
        net::Addresses addresses;
        for (auto [host, peer] : r.hosts) {
            addresses.push_back(asio::ip::make_address(host));
            network.peers[addresses.back()] = peer;
        }
        net::Resolver resolver(answering(addresses));
        // The fields are, in order: timeout, fallback delay, minimum share and connect step.
        net::DialOptions options{r.timeout, r.fallbackDelay, r.minimumShare, network.connector()};
        std::optional<Result<tcp::socket>> result = runDial(network.io, resolver, "example.test", 80, options);
        EXPECT_EQ(failureText(result), r.outcome);
        EXPECT_EQ(network.started, r.started);
        EXPECT_EQ(network.ended, network.started.size());  // no attempt left running
    }
    // Checked after all rows, once every FakeNetwork and its sockets are gone.
    EXPECT_EQ(openDescriptors(), descriptors);
}

// The io_context is stepped until an attempt has begun, so the terminal cancellation lands while a
// silent attempt waits. The dial must then return a failure naming the cancellation rather than
// throw.
TEST(Dial, ACancelledDialEndsWithAFailureValue) {
    FakeNetwork network;
    net::Addresses silent = {asio::ip::make_address("192.0.2.1"), asio::ip::make_address("192.0.2.2")};
    for (const asio::ip::address& a : silent) network.peers[a] = Peer::silent;
    net::Resolver resolver(answering(silent));
    net::DialOptions options{1h, 300ms, 2s, network.connector()};
    std::optional<Result<tcp::socket>> result;
    asio::cancellation_signal cancel;
    const size_t thrown = exceptionsThrown();
    asio::co_spawn(
        network.io,
        [&]() -> asio::awaitable<void> {
            Result<tcp::socket> r =
                co_await net::dial(network.io.get_executor(), resolver, "example.test", 80, options);
            result.emplace(std::move(r));
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    while (network.started.empty()) network.io.run_one();
    cancel.emit(asio::cancellation_type::terminal);
    network.io.run();
    EXPECT_NE(failureText(result).find("operation canceled"), std::string::npos) << failureText(result);
    EXPECT_EQ(exceptionsThrown() - thrown, 0u) << "exceptions thrown during the dial";
}

TEST(Dial, AConnectionMadeAfterTheWinnerIsClosed) {
    asio::io_context io;
    tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Both attempts wait here, deaf to cancellation, then connect at once.
    asio::steady_timer gate(io, DialClock::time_point::max());
    int waiting = 0;
    net::DialOptions options;
    // A zero fallback delay lets the second attempt start without waiting, so both can reach the
    // gate.
    options.fallbackDelay = 0s;
    options.connect = [&](tcp::socket& socket, tcp::endpoint) -> asio::awaitable<Result<void>> {
        ++waiting;
        // The empty cancellation slot keeps the dial's cancellation from ending this wait, so the
        // losing attempt still connects after the winner is chosen.
        co_await gate.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), awaitTuple));
        std::error_code ec;
        socket.connect(listener.local_endpoint(), ec);
        co_return Result<void>();
    };
    net::Resolver resolver(
        answering(net::Addresses{asio::ip::make_address("2001:db8::1"), asio::ip::make_address("192.0.2.1")}));
    std::optional<Result<tcp::socket>> result;
    const size_t thrown = exceptionsThrown();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            Result<tcp::socket> r = co_await net::dial(io.get_executor(), resolver, "example.test", 80, options);
            result.emplace(std::move(r));
        },
        asio::detached);
    // Bounded, so that a dial that never starts the second attempt fails.
    while (waiting < 2 && io.run_one_for(1min) > 0) {
    }
    ASSERT_EQ(waiting, 2);
    // Cancelling the gate releases both waits together, and both sockets then connect to the
    // listener.
    gate.cancel();
    io.run();
    ASSERT_EQ(failureText(result), "(connected)");
    EXPECT_EQ(exceptionsThrown() - thrown, 0u) << "exceptions thrown during the dial";

    // Accept order need not match attempt order, so the loser is found by comparing each peer
    // address with the winner's local endpoint.
    tcp::socket first = listener.accept();
    tcp::socket second = listener.accept();
    tcp::endpoint winner = result->value().local_endpoint();
    tcp::socket& loser = first.remote_endpoint() == winner ? second : first;
    ASSERT_NE(loser.remote_endpoint(), winner);
    pollfd p{loser.native_handle(), POLLIN, 0};
    // Waits up to 10 s for the loser's end of stream. recv returning 0 shows that the dial closed
    // the connection it did not return.
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    char byte;
    EXPECT_EQ(::recv(loser.native_handle(), &byte, 1, 0), 0);  // the end of the stream
}

}  // namespace
