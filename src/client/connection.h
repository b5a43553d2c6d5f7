// One HTTP/1.1 connection to an upstream host (or to a proxy that carries
// its requests): it writes a request, reads the answer's head, then gives
// the body's payload piece by piece. A connection has a home executor and
// is touched only there; callers run its operations on it with co_spawn.
// While it lies idle in the pool it watches its stream: anything that
// arrives, and 90 seconds of idleness, take it out of the pool and close it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "client/pool.h"
#include "client/response_body.h"
#include "client/response_reader.h"
#include "net/input_buffer.h"
#include "net/stream.h"

namespace client {

// A failed exchange, and whether the request may go again on another
// connection: only when this one had carried an earlier request and failed
// before the first byte of the answer, without having sent part of this one.
struct ExchangeFailure {
    Error error;
    bool retry = false;
};

class ClientConnection final : public PooledConnection, public std::enable_shared_from_this<ClientConnection> {
public:
    ClientConnection(ConnectionKey key, std::unique_ptr<net::Stream> stream);

    const ConnectionKey& key() const override { return key_; }
    asio::any_io_executor home() const { return home_; }

    // On home: writes `head` and reads the answer's head.
    asio::awaitable<Result<ResponseHead>> exchange(std::string head, std::string method, ExchangeFailure& failure);
    // On home: appends the next piece of body payload to `out`; true once
    // the body has ended (nothing appended then).
    asio::awaitable<Result<bool>> readBody(std::string& out);
    // After the body's end: whether another request may follow.
    bool reusable() const { return keep_; }

    // On home: watches the idle connection for `idleFor`.
    void watchIdle(IdlePool& pool, std::chrono::steady_clock::duration idleFor);
    void close();

private:
    enum class Fill { ok, end, error };
    asio::awaitable<Fill> fill(Error& error);
    asio::awaitable<void> idleWatch(IdlePool& pool, std::chrono::steady_clock::duration idleFor, uint64_t round);
    void stopWatching();

    ConnectionKey key_;
    std::unique_ptr<net::Stream> stream_;
    asio::any_io_executor home_;
    net::InputBuffer in_;
    bool inEnded_ = false;
    ResponseReader reader_;
    ResponseBody body_;
    bool keep_ = false;
    int requests_ = 0;        // carried before this one
    uint64_t idleRound_ = 0;  // which idle spell a watch belongs to
};

}  // namespace client
