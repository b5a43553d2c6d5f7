#include "client/transport.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <array>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "client/connection.h"
#include "client/handshake.h"
#include "client/idna.h"
#include "client/request_head.h"
#include "client/route.h"
#include "client/socks5.h"
#include "client/socks5_driver.h"
#include "net/tcp_stream.h"

namespace client {

namespace {

constexpr auto awaitTuple = asio::experimental::as_tuple(asio::use_awaitable);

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

// A request waiting for its dial, or for a connection of its key that
// another request frees first, whichever comes first.
class DialRace final : public ConnectionWaiter {
public:
    explicit DialRace(asio::any_io_executor ex) : signal_(ex, asio::steady_timer::time_point::max()) {}

    // The pool holds HTTP/1.1 connections only.
    bool offer(std::shared_ptr<PooledConnection> conn) override {
        return settle(std::shared_ptr<Exchange>(std::static_pointer_cast<Http1Connection>(std::move(conn))));
    }

    // The first outcome wins; false for a later one.
    bool settle(Result<std::shared_ptr<Exchange>> outcome) {
        std::lock_guard guard(lock_);
        if (outcome_) return false;
        outcome_.emplace(std::move(outcome));
        asio::post(signal_.get_executor(), [this, keep = keepAlive_.lock()] { signal_.cancel(); });
        return true;
    }

    asio::awaitable<Result<std::shared_ptr<Exchange>>> wait() {
        {
            std::lock_guard guard(lock_);
            if (outcome_) co_return *outcome_;
        }
        co_await signal_.async_wait(awaitTuple);
        std::lock_guard guard(lock_);
        co_return *outcome_;
    }

    std::weak_ptr<DialRace> keepAlive_;

private:
    std::mutex lock_;
    std::optional<Result<std::shared_ptr<Exchange>>> outcome_;
    asio::steady_timer signal_;
};

}  // namespace

Transport::Transport(TransportOptions options)
    : options_(std::move(options)), proxies_(options_.getenv), pool_(options_.idleTimeout) {}

asio::awaitable<Result<std::unique_ptr<net::Stream>>> Transport::openTunnel(std::unique_ptr<net::Stream> stream,
                                                                             const Route& r) {
    if (r.proxy->scheme == "socks5") {
        const HostPort target = splitAddress(r.targetAddress);
        Socks5Handshake handshake(r.proxyAddress, target.host, target.port,
                                  {r.proxy->user, r.proxy->password});
        const Result<void> done = co_await socks5Connect(*stream, handshake);
        if (!done) co_return done.error();
        co_return std::move(stream);
    }
    if (r.target.scheme != "https") co_return std::move(stream);
    const std::string request = connectRequest(r.targetAddress, credentials(*r.proxy));
    const std::array<asio::const_buffer, 1> out{asio::buffer(request)};
    const Result<void> written = co_await stream->write(out);
    if (!written) co_return written.error();
    // The answer is read a byte at a time so that nothing of the tunnel is
    // taken with it; it is a few dozen bytes.
    ResponseReader reader;
    reader.start("CONNECT");
    ResponseHead head;
    std::string pending;
    for (;;) {
        char byte = 0;
        const Result<size_t> n = co_await stream->readSome({&byte, 1});
        if (!n) co_return n.error();
        if (*n == 1) pending.push_back(byte);
        size_t used = 0;
        const auto s = reader.feed(pending, *n == 0, head, used);
        pending.erase(0, used);
        if (s == ResponseReader::Status::failed) co_return reader.error();
        if (s == ResponseReader::Status::done) break;
    }
    const Result<void> open = tunnelAnswer(head);
    if (!open) co_return open.error();
    co_return std::move(stream);
}

asio::awaitable<Result<SecuredStream>> Transport::dialStream(const Route& r) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    const HostPort to = splitAddress(r.dialAddress());
    Result<asio::ip::tcp::socket> socket = co_await net::dial(ex, resolver_, to.host, to.port, options_.dial);
    if (!socket) {
        Error e = socket.error();
        if (r.proxy) e.text = "proxyconnect tcp: " + e.text;
        co_return e;
    }
    std::error_code ec;
    const asio::ip::tcp::endpoint remote = socket->remote_endpoint(ec);
    std::unique_ptr<net::Stream> stream =
        std::make_unique<net::TcpStream>(std::move(*socket), ec ? std::string("unknown") : net::endpointText(remote));
    if (r.proxy) {
        Result<std::unique_ptr<net::Stream>> tunnel = co_await openTunnel(std::move(stream), r);
        if (!tunnel) co_return tunnel.error();
        stream = std::move(*tunnel);
    }
    if (r.target.scheme != "https") co_return SecuredStream{std::move(stream), ""};
    Result<SecuredStream> secured = co_await secureStream(std::move(stream), hostname(r.target));
    co_return secured;
}

asio::awaitable<Result<std::shared_ptr<Exchange>>> Transport::dialConnection(Route r) {
    Result<SecuredStream> dialed = co_await dialStream(r);
    if (!dialed) co_return dialed.error();
    // Only HTTP/1.1 is offered, so whatever was agreed is spoken as HTTP/1.1.
    co_return std::make_shared<Http1Connection>(r.key, std::move(dialed->stream), pool_, r.proxyForm());
}

asio::awaitable<Result<std::shared_ptr<Exchange>>> Transport::connection(const Route& r) {
    if (std::shared_ptr<PooledConnection> idle = pool_.take(r.key))
        co_return std::shared_ptr<Exchange>(std::static_pointer_cast<Http1Connection>(std::move(idle)));
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto race = std::make_shared<DialRace>(ex);
    race->keepAlive_ = race;
    pool_.addWaiter(r.key, race);
    asio::co_spawn(ex, [this, r, race]() -> asio::awaitable<void> {
        Result<std::shared_ptr<Exchange>> dialed = co_await dialConnection(r);
        // A dial that lost to a freed connection still serves the pool.
        if (!race->settle(dialed) && dialed) (*dialed)->spare();
    }, asio::detached);
    Result<std::shared_ptr<Exchange>> won = co_await race->wait();
    pool_.removeWaiter(race.get());
    co_return won;
}

asio::awaitable<Result<Answer>> Transport::send(const OutgoingRequest& outgoing) {
    const http::ClientRequest request = clientRequest(outgoing);
    for (;;) {
        Result<Route> r = routeFor(outgoing.url, proxies_);
        if (!r) co_return r.error();
        Result<std::shared_ptr<Exchange>> conn = co_await connection(*r);
        if (!conn) co_return conn.error();
        ExchangeOutcome outcome = co_await (*conn)->send(request);
        if (Answer* answer = std::get_if<Answer>(&outcome)) co_return std::move(*answer);
        ExchangeFailure& failed = std::get<ExchangeFailure>(outcome);
        if (failed.disposition == Disposition::final) co_return failed.error;
    }
}

}  // namespace client
