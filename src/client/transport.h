// The shared transport of the upstream client: for each request it takes a
// stream on a pooled HTTP/2 connection to the target when there is room on
// one ("https" only), else chooses the proxy, takes an idle HTTP/1.1
// connection of the request's key or dials one (through a proxy tunnel,
// then the TLS handshake for "https"), hands the request to the
// connection's exchange and sends it again where the exchange's failure
// allows. A new connection that agreed on "h2" joins the HTTP/2 pool. A
// body read to its end hands an HTTP/1.1 connection back to the idle pool.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "client/exchange.h"
#include "client/http2_pool.h"
#include "client/pool.h"
#include "client/proxy.h"
#include "client/route.h"
#include "client/url.h"
#include "http/client_message.h"
#include "http/headers.h"
#include "net/dialer.h"
#include "net/resolver.h"

namespace client {

class Http2Connection;

// How often one request is sent again at once elsewhere (HTTP/2: no room
// after all, a stream the server refused by GOAWAY) before it fails with
// the last failure: a server that refuses every stream on every
// connection would otherwise cost a dial per round without end.
inline constexpr int kMaxSendsAgainNow = 10;

struct TransportOptions {
    // For idle HTTP/1.1 connections, and HTTP/2 ones without open streams.
    std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(90);
    net::DialOptions dial;
    std::function<std::string(const char* name)> getenv = environmentValue;
};

// One request of a redirect chain.
struct OutgoingRequest {
    Url url;
    std::string host;        // the "Host" before its cleaning: the URL's host and port
    http::HeaderMap fields;  // "Authorization", "Referer"
};

class Transport {
public:
    explicit Transport(TransportOptions options = {});

    asio::awaitable<Result<Answer>> send(const OutgoingRequest& request);

    IdlePool& pool() { return pool_; }
    Http2Pool& http2Pool() { return http2Pool_; }

private:
    // The request sent once: on a pooled HTTP/2 connection with room, else
    // on an idle or new connection of its route.
    asio::awaitable<ExchangeOutcome> exchange(const Url& url, const http::ClientRequest& request);
    // On a new HTTP/2 connection dialled for it, which joins the pool,
    // unless a pooled one has room: that one takes the request then.
    asio::awaitable<ExchangeOutcome> exchangeOnNew(const Url& url, std::shared_ptr<Http2Connection> conn,
                                                   const http::ClientRequest& request);
    // A pooled HTTP/2 connection to the URL's target with a stream reserved.
    std::shared_ptr<Exchange> sharedConnection(const Url& url);
    asio::awaitable<Result<std::shared_ptr<Exchange>>> connection(const Route& route);
    asio::awaitable<Result<std::shared_ptr<Exchange>>> dialConnection(Route route);

    TransportOptions options_;
    ProxySettings proxies_;
    net::Resolver resolver_;
    IdlePool pool_;
    Http2Pool http2Pool_;
};

}  // namespace client
