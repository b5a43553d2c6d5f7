/*
 * Carries each request of the upstream client to a connection. send() builds the wire request
 * once, then repeats exchange() as long as the failure's disposition allows. exchange() prefers an
 * HTTP/2 connection from the pool. Otherwise it finds the route, then takes an idle HTTP/1.1
 * connection of the route's key or races a fresh dial against connections freed into the pool for
 * that key. A fresh connection that agreed on "h2" goes through exchangeOnNew() to join the HTTP/2
 * pool.
 */
#include "client/transport.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <optional>
#include <utility>
#include <variant>

#include "client/connection.h"
#include "client/dial.h"
#include "client/dial_race.h"
#include "client/http2_connection.h"
#include "client/idna.h"
#include "client/request_head.h"

namespace client {

namespace {

// Adapts idnaToAscii for hostFieldValue: a name that cannot be converted gives nullopt, and its
// error text is dropped.
std::optional<std::string> toAscii(std::string_view name) {
    Result<std::string> ascii = idnaToAscii(name);
    if (!ascii) return std::nullopt;
    return *ascii;
}

// The request as every protocol sends it; `host` is cleaned into its
// authority.
http::ClientRequest clientRequest(const OutgoingRequest& request) {
    return http::ClientRequest{.scheme = request.url.scheme,
                               .authority = hostFieldValue(request.host, toAscii),
                               .target = requestTarget(request.url),
                               .fields = request.fields};
}

}  // namespace

Transport::Transport(TransportOptions options)
    : options_(std::move(options)), proxies_(options_.getenv), pool_(options_.idleTimeout) {}

asio::awaitable<Result<std::shared_ptr<Exchange>>> Transport::dialConnection(Route r) {
    Result<SecuredStream> dialed = co_await dialStream(r, resolver_, options_.dial);
    if (!dialed) co_return dialed.error();
    // An "h2" connection is opened against the shared HTTP/2 pool. An HTTP/1.1 connection keeps
    // the route's key, so it can go back to the idle pool, and keeps the proxy form its requests
    // are written in.
    if (dialed->protocol == "h2")
        co_return Http2Connection::open(r.targetAddress, std::move(dialed->stream), http2Pool_, options_.idleTimeout);
    // Anything else agreed is spoken as HTTP/1.1.
    co_return std::make_shared<Http1Connection>(r.key, std::move(dialed->stream), pool_, r.proxyForm());
}

asio::awaitable<Result<std::shared_ptr<Exchange>>> Transport::connection(const Route& r) {
    // An idle connection is used at once with no dial. The cast is down to Http1Connection, the
    // type dialConnection makes for this pool.
    if (std::shared_ptr<PooledConnection> idle = pool_.take(r.key))
        co_return std::shared_ptr<Exchange>(std::static_pointer_cast<Http1Connection>(std::move(idle)));
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    // The race holds a reference to itself through keepAlive_, so it stays alive for the detached
    // dial even after this coroutine has returned.
    auto race = std::make_shared<DialRace>(ex);
    race->keepAlive_ = race;
    // As a waiter, the race can be settled by a connection of this key that is freed before the
    // dial ends.
    pool_.addWaiter(r.key, race);
    asio::co_spawn(
        ex,
        [this, r, race]() -> asio::awaitable<void> {
            Result<std::shared_ptr<Exchange>> dialed = co_await dialConnection(r);
            // A dial that lost to a freed connection still serves the pool.
            if (!race->settle(dialed) && dialed) (*dialed)->spare();
        },
        asio::detached);
    // Takes whichever came first, a freed connection or the dial. The waiter is then removed so
    // that later freed connections go to the pool instead.
    Result<std::shared_ptr<Exchange>> won = co_await race->wait();
    pool_.removeWaiter(race.get());
    co_return won;
}

std::shared_ptr<Exchange> Transport::sharedConnection(const Url& url) {
    // Only "https" targets share HTTP/2 connections. A target address that cannot be made gives
    // nullptr, so the route path reports the failure instead.
    if (url.scheme != "https") return nullptr;
    const Result<std::string> address = targetAddress(url);
    if (!address) return nullptr;
    return std::static_pointer_cast<Http2Connection>(http2Pool_.find(*address));
}

asio::awaitable<ExchangeOutcome> Transport::exchange(const Url& url, const http::ClientRequest& request) {
    std::shared_ptr<Exchange> conn = sharedConnection(url);
    if (!conn) {
        Result<Route> r = routeFor(url, proxies_);
        if (!r) co_return ExchangeFailure{r.error()};
        Result<std::shared_ptr<Exchange>> made = co_await connection(*r);
        if (!made) co_return ExchangeFailure{made.error()};
        // A new HTTP/2 connection is handed to exchangeOnNew to be offered to the pool. An
        // HTTP/1.1 connection takes the request directly below.
        if (auto h2 = std::dynamic_pointer_cast<Http2Connection>(*made)) {
            ExchangeOutcome outcome = co_await exchangeOnNew(url, std::move(h2), request);
            co_return outcome;
        }
        conn = std::move(*made);
    }
    ExchangeOutcome outcome = co_await conn->send(request);
    co_return outcome;
}

asio::awaitable<ExchangeOutcome> Transport::exchangeOnNew(const Url& url, std::shared_ptr<Http2Connection> conn,
                                                          const http::ClientRequest& request) {
    // While this connection was being dialled, another may have joined the pool with room; that
    // one takes the request, so the two do not both stay open for it.
    if (std::shared_ptr<Exchange> shared = sharedConnection(url)) {
        // Joins the pool, or is closed for the usable one there.
        conn->spare();
        ExchangeOutcome outcome = co_await shared->send(request);
        co_return outcome;
    }
    // No other request can find a connection that did not join (it has no
    // room by the pool's rule, or another joined meanwhile), but the
    // request it was dialled for still goes on it.
    const Http2Connection::Claim claim =
        http2Pool_.add(conn) ? Http2Connection::Claim::dialled : Http2Connection::Claim::dialledOnly;
    ExchangeOutcome outcome = co_await conn->sendDialledFor(request, claim);
    co_return outcome;
}

asio::awaitable<Result<Answer>> Transport::send(const OutgoingRequest& outgoing) {
    const http::ClientRequest request = clientRequest(outgoing);
    // Only againNow failures are counted. With kMaxSendsAgainNow at 10, the eleventh such failure
    // makes 11 > 10 and returns its error, so at most eleven sends are made for them. Other
    // dispositions other than final repeat without a count here.
    for (int sentAgainNow = 0;;) {
        ExchangeOutcome outcome = co_await exchange(outgoing.url, request);
        if (Answer* answer = std::get_if<Answer>(&outcome)) co_return std::move(*answer);
        ExchangeFailure& failed = std::get<ExchangeFailure>(outcome);
        if (failed.disposition == Disposition::final) co_return failed.error;
        if (failed.disposition == Disposition::againNow && ++sentAgainNow > kMaxSendsAgainNow) co_return failed.error;
    }
}

}  // namespace client
