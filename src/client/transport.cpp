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

    bool offer(std::shared_ptr<PooledConnection> conn) override {
        return settle(std::static_pointer_cast<ClientConnection>(std::move(conn)));
    }

    // The first outcome wins; false for a later one.
    bool settle(Result<std::shared_ptr<ClientConnection>> outcome) {
        std::lock_guard guard(lock_);
        if (outcome_) return false;
        outcome_.emplace(std::move(outcome));
        asio::post(signal_.get_executor(), [this, keep = keepAlive_.lock()] { signal_.cancel(); });
        return true;
    }

    asio::awaitable<Result<std::shared_ptr<ClientConnection>>> wait() {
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
    std::optional<Result<std::shared_ptr<ClientConnection>>> outcome_;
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

asio::awaitable<Result<std::shared_ptr<ClientConnection>>> Transport::dialConnection(Route r) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    const HostPort to = splitAddress(r.proxy ? r.proxyAddress : r.targetAddress);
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
    if (r.target.scheme == "https") {
        Result<SecuredStream> secured = co_await secureStream(std::move(stream), hostname(r.target));
        if (!secured) co_return secured.error();
        stream = std::move(secured->stream);
    }
    co_return std::make_shared<ClientConnection>(r.key, std::move(stream), pool_, r.proxyForm());
}

asio::awaitable<Result<std::shared_ptr<ClientConnection>>> Transport::connection(const Route& r) {
    if (std::shared_ptr<PooledConnection> idle = pool_.take(r.key))
        co_return std::static_pointer_cast<ClientConnection>(std::move(idle));
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto race = std::make_shared<DialRace>(ex);
    race->keepAlive_ = race;
    pool_.addWaiter(r.key, race);
    asio::co_spawn(ex, [this, r, race]() -> asio::awaitable<void> {
        Result<std::shared_ptr<ClientConnection>> dialed = co_await dialConnection(r);
        // A dial that lost to a freed connection still serves the pool.
        if (!race->settle(dialed) && dialed) release(std::move(*dialed));
    }, asio::detached);
    Result<std::shared_ptr<ClientConnection>> won = co_await race->wait();
    pool_.removeWaiter(race.get());
    co_return won;
}

asio::awaitable<Result<ResponseStream>> Transport::send(const OutgoingRequest& outgoing) {
    const http::ClientRequest request = clientRequest(outgoing);
    for (;;) {
        Result<Route> r = routeFor(outgoing.url, proxies_);
        if (!r) co_return r.error();
        Result<std::shared_ptr<ClientConnection>> conn = co_await connection(*r);
        if (!conn) co_return conn.error();

        ExchangeFailure failure;
        std::shared_ptr<ClientConnection> c = *conn;
        Result<Answer> answer = co_await runOn(c->home(), c->exchange(request, failure));
        if (!answer) {
            if (failure.retry) continue;
            co_return answer.error();
        }
        ResponseStream stream;
        stream.head = std::move(answer->head);
        stream.payload_ = std::move(answer->payload);
        stream.whole_ = answer->whole;
        stream.idle_ = answer->idle;
        stream.conn_ = std::move(c);
        stream.transport_ = this;
        co_return stream;
    }
}

void Transport::release(std::shared_ptr<ClientConnection> conn) {
    if (!conn->mayIdle()) return;
    keep(conn);
    // Watched only when it stays in the pool: here on its home, a taker's
    // exchange comes only after the watch has started.
    if (pool_.holds(conn.get())) conn->watchIdle();
}

void Transport::putIdle(std::shared_ptr<ClientConnection> conn) {
    keep(conn);
    conn->pooled();
}

void Transport::keep(const std::shared_ptr<ClientConnection>& conn) {
    if (std::shared_ptr<PooledConnection> out = pool_.put(conn)) {
        auto closing = std::static_pointer_cast<ClientConnection>(std::move(out));
        asio::post(closing->home(), [closing] { closing->close(); });
    }
}

asio::awaitable<Result<bool>> ResponseStream::read(std::string& out) {
    if (!payload_.empty()) {
        out.append(payload_);
        payload_.clear();
        co_return false;
    }
    if (!whole_) {
        Result<bool> ended = co_await onHome(readOnHome(out));
        co_return ended;
    }
    if (std::exchange(idle_, false)) transport_->putIdle(std::move(conn_));
    conn_.reset();
    co_return true;
}

asio::awaitable<Result<bool>> ResponseStream::readOnHome(std::string& out) {
    Result<bool> ended = co_await conn_->readBody(out);
    if (ended && *ended) transport_->release(std::move(conn_));
    co_return ended;
}

void ResponseStream::abandon() {
    if (!conn_) return;
    const std::shared_ptr<ClientConnection> c = std::move(conn_);
    asio::post(c->home(), [c] { c->close(); });
}

}  // namespace client
