#include "net/dialer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <optional>
#include <vector>

#include "net/tcp_options.h"
#include "net/tcp_stream.h"
#include "os/system_message.h"

namespace net {

namespace {

using asio::ip::tcp;
using Endpoints = std::vector<tcp::endpoint>;

constexpr auto awaitTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr int keepAliveSeconds = 30;

// A cancelled coroutine must start nothing more: its next co_await would
// throw. The dialer asks before each step instead.
bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

Error cancelledDial() { return failure("dial tcp: " + systemMessage(ECANCELED)); }

// The outcome of `operation`, or nothing when `deadline` comes first.
// Whichever ends first has the other cancelled through its cancellation
// slot; both end by error codes, so no exception is thrown for it, and a
// cancellation of the caller reaches both.
template <typename T>
asio::awaitable<std::optional<T>> before(asio::awaitable<T> operation, DialClock::time_point deadline) {
    asio::any_io_executor here = co_await asio::this_coro::executor;
    asio::steady_timer timer(here, deadline);
    auto [order, thrown, outcome, timerError] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(here, std::move(operation), asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (thrown) std::rethrow_exception(thrown);
    // A timer ended by a cancellation of the caller is no timeout.
    if (order[0] == 1 && !timerError) co_return std::nullopt;
    co_return std::move(outcome);
}

Error attemptFailure(const tcp::endpoint& to, std::string_view cause) {
    return failure("dial tcp " + endpointText(to) + ": " + std::string(cause));
}

asio::awaitable<Result<tcp::socket>> attempt(asio::any_io_executor ex, const tcp::endpoint& to,
                                             DialClock::duration share, const ConnectFunction& connect) {
    if (share <= DialClock::duration::zero()) co_return attemptFailure(to, "i/o timeout");
    tcp::socket socket(ex);
    const std::optional<Result<void>> connected = co_await before(connect(socket, to), DialClock::now() + share);
    if (!connected) co_return attemptFailure(to, "i/o timeout");
    if (!*connected) co_return attemptFailure(to, connected->error().text);
    setUpConnection(socket.native_handle(), keepAliveSeconds);
    co_return std::move(socket);
}

// The addresses one after another; when all fail, the first failure.
asio::awaitable<Result<tcp::socket>> tryInTurn(asio::any_io_executor ex, const Endpoints& to,
                                               DialClock::time_point deadline, const DialOptions& options) {
    std::optional<Error> first;
    for (size_t i = 0; i < to.size(); ++i) {
        if (first && cancelled(co_await asio::this_coro::cancellation_state)) break;
        DialClock::duration share = attemptShare(deadline - DialClock::now(), to.size() - i, options.minimumShare);
        Result<tcp::socket> r = co_await attempt(ex, to[i], share, options.connect);
        if (r) co_return r;
        if (!first) first = std::move(r.error());
    }
    co_return std::move(*first);
}

// What the two sides of a race share. Both run on one strand, with the
// group's cancellation condition.
struct Race {
    asio::steady_timer fallbackStart;
    std::optional<Result<tcp::socket>> primary;
    std::optional<Result<tcp::socket>> fallback;

    bool connected() const { return (primary && primary->ok()) || (fallback && fallback->ok()); }
};

asio::awaitable<void> primarySide(asio::any_io_executor ex, const Endpoints& to, DialClock::time_point deadline,
                                  const DialOptions& options, Race& race) {
    Result<tcp::socket> r = co_await tryInTurn(ex, to, deadline, options);
    // The fallbacks start now, whether or not they wait yet.
    if (!r) race.fallbackStart.expires_at(DialClock::now());
    race.primary.emplace(std::move(r));
}

asio::awaitable<void> fallbackSide(asio::any_io_executor ex, const Endpoints& to, DialClock::time_point deadline,
                                   const DialOptions& options, Race& race) {
    co_await race.fallbackStart.async_wait(awaitTuple);
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    Result<tcp::socket> r = co_await tryInTurn(ex, to, deadline, options);
    race.fallback.emplace(std::move(r));
}

// The first connection wins; the other side is cancelled, and a connection
// it still makes is closed with the race. When both fail, the primaries'
// failure.
asio::awaitable<Result<tcp::socket>> race(asio::any_io_executor ex, const Endpoints& primaries,
                                          const Endpoints& fallbacks, DialClock::time_point deadline,
                                          const DialOptions& options) {
    asio::any_io_executor here = co_await asio::this_coro::executor;
    asio::strand<asio::any_io_executor> strand = asio::make_strand(here);
    Race race{asio::steady_timer(strand, std::min(DialClock::now() + options.fallbackDelay, deadline))};
    auto firstConnection = [&race](const std::exception_ptr&) {
        return race.connected() ? asio::cancellation_type::all : asio::cancellation_type::none;
    };
    const auto [order, primaryThrown, fallbackThrown] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(strand, primarySide(ex, primaries, deadline, options, race), asio::experimental::deferred),
            asio::co_spawn(strand, fallbackSide(ex, fallbacks, deadline, options, race), asio::experimental::deferred))
            .async_wait(firstConnection, asio::use_awaitable);
    std::optional<Result<tcp::socket>>& first = order[0] == 0 ? race.primary : race.fallback;
    std::optional<Result<tcp::socket>>& second = order[0] == 0 ? race.fallback : race.primary;
    if (first && first->ok()) co_return std::move(*first);
    if (second && second->ok()) co_return std::move(*second);
    // Only a cancellation of the dial before the primaries' side began
    // leaves them without an outcome: that side's first step threw for it.
    if (!race.primary) co_return cancelledDial();
    co_return std::move(*race.primary);
}

asio::awaitable<Result<Addresses>> resolveBefore(Resolver& resolver, const std::string& host,
                                                 DialClock::time_point deadline) {
    std::optional<Result<Addresses>> found = co_await before(resolver.resolve(host), deadline);
    if (!found) co_return failure("dial tcp: i/o timeout");
    if (!*found) co_return failure("dial tcp: " + found->error().text);
    co_return std::move(*found);
}

asio::awaitable<Result<tcp::socket>> dialBefore(asio::any_io_executor ex, Resolver& resolver, const std::string& host,
                                                uint16_t port, DialOptions options) {
    DialClock::time_point deadline = DialClock::now() + options.timeout;
    Result<Addresses> addresses = co_await resolveBefore(resolver, host, deadline);
    if (!addresses) co_return addresses.error();
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return cancelledDial();
    Endpoints primaries, fallbacks;
    bool primaryV4 = addresses->front().is_v4();
    for (const asio::ip::address& a : *addresses)
        (a.is_v4() == primaryV4 ? primaries : fallbacks).emplace_back(a, port);
    if (fallbacks.empty()) {
        Result<tcp::socket> r = co_await tryInTurn(ex, primaries, deadline, options);
        co_return r;
    }
    Result<tcp::socket> r = co_await race(ex, primaries, fallbacks, deadline, options);
    co_return r;
}

}  // namespace

asio::awaitable<Result<void>> connectSocket(tcp::socket& socket, tcp::endpoint to) {
    int fd = ::socket(to.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) co_return failure("socket: " + systemMessage(errno));
    std::error_code assigned;
    socket.assign(to.protocol(), fd, assigned);
    if (assigned) {
        ::close(fd);
        co_return failure("socket: " + systemMessage(assigned.value()));
    }
    auto [ec] = co_await socket.async_connect(to, awaitTuple);
    if (ec) co_return failure("connect: " + systemMessage(ec.value()));
    co_return Result<void>();
}

DialClock::duration attemptShare(DialClock::duration left, size_t untried, DialClock::duration minimum) {
    if (left <= DialClock::duration::zero() || untried == 0) return DialClock::duration::zero();
    DialClock::duration share = left / untried;
    return share < minimum ? std::min(minimum, left) : share;
}

asio::awaitable<Result<tcp::socket>> dial(asio::any_io_executor ex, Resolver& resolver, std::string host, uint16_t port,
                                          DialOptions options) {
    // Cancelling the awaiting coroutine ends the dial with a failure value.
    Result<tcp::socket> r = co_await dialBefore(ex, resolver, host, port, std::move(options));
    if (!r && cancelled(co_await asio::this_coro::cancellation_state)) co_return cancelledDial();
    co_return r;
}

}  // namespace net
