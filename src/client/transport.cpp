#include "client/transport.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "client/connect_tunnel.h"
#include "client/connect_tunnel_driver.h"
#include "client/handshake.h"
#include "client/idna.h"
#include "client/request_head.h"
#include "client/socks5.h"
#include "client/socks5_driver.h"
#include "net/tcp_stream.h"

namespace client {

namespace {

constexpr auto awaitTuple = asio::experimental::as_tuple(asio::use_awaitable);

struct HostPort {
    std::string host;  // without brackets
    std::string port;  // digits as written
};

// "name:443", "[::1]:443" as targetAddress writes them.
HostPort splitAddress(std::string_view address) {
    const size_t colon = address.rfind(':');
    std::string_view host = address.substr(0, colon);
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    return {std::string(host), std::string(address.substr(colon + 1))};
}

// A port that no socket can name is refused before anything is dialled.
asio::awaitable<Result<asio::ip::tcp::socket>> dialAddress(asio::any_io_executor ex, net::Resolver& resolver,
                                                           std::string_view address, const net::DialOptions& options) {
    const HostPort to = splitAddress(address);
    const std::optional<uint16_t> port = portNumber(to.port);
    if (!port) co_return failure("dial tcp: address " + std::string(address) + ": invalid port");
    Result<asio::ip::tcp::socket> socket = co_await net::dial(ex, resolver, to.host, *port, options);
    co_return socket;
}

std::string credentials(const Url& u) { return u.hasUser ? basicCredentials(u.user, u.password) : std::string(); }

std::optional<std::string> toAscii(std::string_view name) {
    Result<std::string> ascii = idnaToAscii(name);
    if (!ascii) return std::nullopt;
    return *ascii;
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

struct Transport::Route {
    Url target;
    std::optional<Url> proxy;
    std::string targetAddress;
    std::string proxyAddress;
    ConnectionKey key;
};

Transport::Transport(TransportOptions options)
    : options_(std::move(options)), proxies_(options_.getenv), pool_(options_.idleTimeout) {}

Result<Transport::Route> Transport::route(const Url& url) {
    Route r;
    r.target = url;
    Result<std::string> address = targetAddress(url);
    if (!address) return address.error();
    r.targetAddress = std::move(*address);
    Result<std::optional<Url>> proxy = chooseProxy(url, proxies_, environmentValue("REQUEST_METHOD"));
    if (!proxy) return proxy.error();
    r.proxy = std::move(*proxy);
    r.key = ConnectionKey{"", url.scheme, r.targetAddress};
    if (r.proxy) {
        Result<std::string> via = proxyAddress(*r.proxy);
        if (!via) return via.error();
        r.proxyAddress = std::move(*via);
        r.key.proxy = urlText(*r.proxy);
        // Plain requests through an HTTP proxy all share the proxy's connections.
        if (url.scheme == "http" && r.proxy->scheme != "socks5") r.key.address.clear();
    }
    return r;
}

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
    ConnectTunnel tunnel(r.targetAddress, credentials(*r.proxy));
    const Result<void> open = co_await openConnectTunnel(stream, tunnel);
    if (!open) co_return open.error();
    co_return std::move(stream);
}

asio::awaitable<Result<std::shared_ptr<ClientConnection>>> Transport::dialConnection(Route r) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    Result<asio::ip::tcp::socket> socket =
        co_await dialAddress(ex, resolver_, r.proxy ? r.proxyAddress : r.targetAddress, options_.dial);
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
    co_return std::make_shared<ClientConnection>(r.key, std::move(stream), pool_);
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

asio::awaitable<Result<ResponseStream>> Transport::send(const OutgoingRequest& request) {
    for (;;) {
        Result<Route> r = route(request.url);
        if (!r) co_return r.error();
        Result<std::shared_ptr<ClientConnection>> conn = co_await connection(*r);
        if (!conn) co_return conn.error();

        const std::string host = hostFieldValue(request.host, toAscii);
        const bool absolute = r->proxy && r->proxy->scheme != "socks5" && request.url.scheme == "http";
        const std::string target =
            absolute ? request.url.scheme + "://" + host + requestTarget(request.url) : requestTarget(request.url);
        const std::string proxyAuth = absolute ? credentials(*r->proxy) : std::string();
        std::string head = requestHead({target, host, &request.fields, proxyAuth});

        ExchangeFailure failure;
        std::shared_ptr<ClientConnection> c = *conn;
        Result<Answer> answer = co_await runOn(c->home(), c->exchange(std::move(head), "GET", failure));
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
