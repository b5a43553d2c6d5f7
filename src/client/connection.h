// One HTTP/1.1 connection to an upstream host (or to a proxy that carries
// its requests): it writes a request, reads the answer's head, then gives
// the body's payload piece by piece. A connection has a home executor and
// is touched only there; callers run its operations there with runOn. An
// answer whose body came whole with its head needs no second trip there:
// its connection starts its idle watch at once.
// While it lies idle in the pool it watches its stream: anything that
// arrives takes it out of the pool and closes it, and so does the end of
// its idle time.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "client/pool.h"
#include "client/request_head.h"
#include "client/response_body.h"
#include "client/response_reader.h"
#include "http/client_message.h"
#include "net/input_buffer.h"
#include "net/stream.h"

namespace client {

// Runs `operation` on `home`: directly when the caller already runs there,
// else through the home's queue, and resumes the caller on its own.
template <class T>
asio::awaitable<T> runOn(asio::any_io_executor home, asio::awaitable<T> operation) {
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    if (here == home) co_return co_await std::move(operation);
    co_return co_await asio::co_spawn(home, std::move(operation), asio::use_awaitable);
}

// A failed exchange, and whether the request may go again on another
// connection: only when this one had carried an earlier request and failed
// before the first byte of the answer, without having sent part of this one.
struct ExchangeFailure {
    Error error;
    bool retry = false;
};

// An answer's head, and as much of its body's payload as came with it.
struct Answer {
    http::ClientResponseHead head;
    std::string payload;
    // The body ended within `payload`; the connection then needs nothing
    // more from its caller but, when `idle`, to be put in the pool.
    bool whole = false;
    bool idle = false;
};

class ClientConnection final : public PooledConnection, public std::enable_shared_from_this<ClientConnection> {
public:
    // The connection goes idle in `pool`, which must outlive it; its
    // requests are written in `form`.
    ClientConnection(ConnectionKey key, std::unique_ptr<net::Stream> stream, IdlePool& pool, ProxyForm form);

    const ConnectionKey& key() const override { return key_; }
    asio::any_io_executor home() const { return home_; }

    // On home: writes `request` and reads the answer's head, and what of
    // the body is there already.
    asio::awaitable<Result<Answer>> exchange(const http::ClientRequest& request, ExchangeFailure& failure);
    // On home: appends the next piece of body payload to `out`; true once
    // the body has ended (nothing appended then).
    asio::awaitable<Result<bool>> readBody(std::string& out);

    // On home, after the body's end: whether the connection may go to the
    // pool. One that may not carry another request, or that holds bytes
    // behind its answer, is closed instead.
    bool mayIdle();
    // On home: watches the stream and the idle time from now on.
    void watchIdle();
    // On any thread, once it has been put in the pool: bytes that arrived
    // while it was still on its way there close it now.
    void pooled();
    void close();

private:
    enum class Fill { ok, end, error };
    asio::awaitable<Fill> fill(Error& error);
    ResponseBody::Status nextPiece(std::string& out);
    bool takeBuffered(std::string& out);
    void armIdleTimer(IdlePool::Clock::time_point at);
    void idleTimeUp();
    void arrivedWhileIdle(uint64_t spell);
    void closeIfIdle();
    asio::awaitable<void> closeUnsolicited();
    void logUnsolicited() const;

    ConnectionKey key_;
    ProxyForm form_;
    std::unique_ptr<net::Stream> stream_;
    asio::any_io_executor home_;
    net::InputBuffer in_;
    bool inEnded_ = false;
    ResponseReader reader_;
    ResponseBody body_;
    bool keep_ = true;  // whether the connection may carry another request
    int requests_ = 0;  // carried before this one
    // The idle watch. The timer is not stopped when the connection is taken:
    // when it goes off, the pool's stamp tells whether the time is up.
    IdlePool& pool_;
    bool idle_ = false;       // watching as idle, in the pool or on its way there
    uint64_t idleSpell_ = 0;  // which idle spell a readable wait belongs to
    std::atomic<bool> arrived_ = false;  // bytes came in this idle spell
    asio::steady_timer idleTimer_;
    bool timerArmed_ = false;
};

}  // namespace client
