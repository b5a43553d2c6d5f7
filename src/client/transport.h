// The shared transport of the upstream client: for each request it chooses
// the proxy, takes an idle connection of the request's key or dials one
// (through a proxy tunnel, then the TLS handshake for "https"), hands the
// request to the connection's exchange and sends it again where the
// exchange's failure allows. A body read to its end hands its connection
// back to the pool.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "client/exchange.h"
#include "client/pool.h"
#include "client/proxy.h"
#include "client/url.h"
#include "client/route.h"
#include "http/client_message.h"
#include "http/headers.h"
#include "net/dialer.h"
#include "net/resolver.h"

namespace client {

struct TransportOptions {
    std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(90);
    net::DialOptions dial;
    std::function<std::string(const char* name)> getenv = environmentValue;
};

// One request of a redirect chain.
struct OutgoingRequest {
    Url url;
    std::string host;       // the "Host" before its cleaning: the URL's host and port
    http::HeaderMap fields; // "Authorization", "Referer"
};

class Transport {
public:
    explicit Transport(TransportOptions options = {});

    asio::awaitable<Result<Answer>> send(const OutgoingRequest& request);

    IdlePool& pool() { return pool_; }

private:
    asio::awaitable<Result<std::shared_ptr<Exchange>>> connection(const Route& route);
    asio::awaitable<Result<std::shared_ptr<Exchange>>> dialConnection(Route route);

    TransportOptions options_;
    ProxySettings proxies_;
    net::Resolver resolver_;
    IdlePool pool_;
};

}  // namespace client
