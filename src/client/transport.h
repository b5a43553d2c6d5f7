// The shared transport of the upstream client: for each request it chooses
// the proxy, takes an idle connection of the request's key or dials one
// (through a proxy tunnel, then the TLS handshake for "https"), runs the
// HTTP/1.1 exchange and sends the request again on another connection
// where that is allowed. A body read to its end hands its connection back
// to the pool.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "client/connection.h"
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

class Transport;

// A response whose body is still on its connection.
class ResponseStream {
public:
    http::ClientResponseHead head;

    // Appends the next piece of payload; true once the body has ended, and
    // the connection has gone back to the pool when it may carry more.
    asio::awaitable<Result<bool>> read(std::string& out);
    // Gives the body up: the connection is closed.
    void abandon();

    // Whether the whole body came with the head: reading it then needs
    // nothing from its connection's home.
    bool whole() const { return whole_; }
    // Runs `operation` where the body's connection lives, so that reading
    // the body in many pieces costs one trip there and back.
    template <class T>
    asio::awaitable<T> onHome(asio::awaitable<T> operation) {
        return runOn(conn_->home(), std::move(operation));
    }

private:
    friend class Transport;
    asio::awaitable<Result<bool>> readOnHome(std::string& out);

    std::shared_ptr<ClientConnection> conn_;
    Transport* transport_ = nullptr;
    std::string payload_;  // came with the head, not read yet
    bool whole_ = false;
    bool idle_ = false;  // at the body's end the connection goes to the pool from here
};

class Transport {
public:
    explicit Transport(TransportOptions options = {});

    asio::awaitable<Result<ResponseStream>> send(const OutgoingRequest& request);

    IdlePool& pool() { return pool_; }

private:
    friend class ResponseStream;

    asio::awaitable<Result<std::shared_ptr<ClientConnection>>> connection(const Route& route);
    asio::awaitable<Result<std::shared_ptr<ClientConnection>>> dialConnection(Route route);
    asio::awaitable<Result<std::unique_ptr<net::Stream>>> openTunnel(std::unique_ptr<net::Stream> stream,
                                                                      const Route& route);
    // On the connection's home, once it is free.
    void release(std::shared_ptr<ClientConnection> conn);
    // On any thread: a connection that watches as idle goes to the pool.
    void putIdle(std::shared_ptr<ClientConnection> conn);
    // Into the pool or to a waiter; what the pool gives back is closed.
    void keep(const std::shared_ptr<ClientConnection>& conn);

    TransportOptions options_;
    ProxySettings proxies_;
    net::Resolver resolver_;
    IdlePool pool_;
};

}  // namespace client
