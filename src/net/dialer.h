// Dialling a TCP connection to a host: name resolution and the connection
// attempts under one deadline. The family of the first address is tried
// address after address; the other family joins the race a little later.
// Failures read "dial tcp: ..." for the name and "dial tcp <ip:port>: ..."
// for an attempt; the caller adds what the dial was for ("proxyconnect").
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"
#include "net/resolver.h"

namespace net {

using DialClock = std::chrono::steady_clock;

// One connection attempt: opens `socket` and connects it to `to`, with no
// time limit of its own; the dialer cancels it when its time is up. A
// failure's text is the cause alone: "connect: connection refused".
using ConnectFunction =
    std::function<asio::awaitable<Result<void>>(asio::ip::tcp::socket& socket, asio::ip::tcp::endpoint to)>;

asio::awaitable<Result<void>> connectSocket(asio::ip::tcp::socket& socket, asio::ip::tcp::endpoint to);

struct DialOptions {
    DialClock::duration timeout = std::chrono::seconds(30);  // name resolution and every attempt
    DialClock::duration fallbackDelay = std::chrono::milliseconds(300);
    DialClock::duration minimumShare = std::chrono::seconds(2);
    ConnectFunction connect = connectSocket;
};

// The time one attempt may take: an equal share of what is left among the
// addresses not yet tried, raised to `minimum` unless less than that is left.
DialClock::duration attemptShare(DialClock::duration left, size_t untried, DialClock::duration minimum);

// A connected socket on `ex` with TCP_NODELAY and keep-alive probes after
// 30 s of idleness, then every 30 s. `host` is a name or an IP literal.
asio::awaitable<Result<asio::ip::tcp::socket>> dial(asio::any_io_executor ex, Resolver& resolver, std::string host,
                                                    uint16_t port, DialOptions options = {});

}  // namespace net
