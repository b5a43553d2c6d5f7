// One HTTP/1.1 connection to an upstream host (or to a proxy that carries
// its requests), behind the exchange interface: it writes a request, reads
// the answer's head, then gives the body's payload piece by piece through
// its body handle (http1_body.h). A connection has a home executor and
// is touched only there; callers run its operations there with runOn. An
// answer whose body came whole with its head needs no second trip there:
// its connection starts its idle watch at once.
// While it lies idle in the pool it watches its stream: anything that
// arrives takes it out of the pool and closes it, and so does the end of
// its idle time.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "client/exchange.h"
#include "client/pool.h"
#include "client/request_head.h"
#include "client/response_reader.h"
#include "client/run_on.h"
#include "http/body.h"
#include "http/client_message.h"
#include "net/input_buffer.h"
#include "net/stream.h"

namespace client {

class Http1Connection final : public PooledConnection,
                              public Exchange,
                              public std::enable_shared_from_this<Http1Connection> {
public:
    // The connection goes idle in `pool`, which must outlive it; its
    // requests are written in `form`.
    Http1Connection(ConnectionKey key, std::unique_ptr<net::Stream> stream, IdlePool& pool, ProxyForm form);

    const ConnectionKey& key() const override { return key_; }
    asio::any_io_executor home() const { return home_; }

    // Writes `request` on its home and reads the answer's head there. A
    // failure may go again on another connection only when this one had
    // carried an earlier request and failed before the first byte of the
    // answer, without having sent part of this one.
    asio::awaitable<ExchangeOutcome> send(const http::ClientRequest& request) override;
    void spare() override;

    // On home: appends the next piece of body payload to `out`; true once
    // the body has ended (nothing appended then).
    asio::awaitable<Result<bool>> readBody(std::string& out);
    // On home, after the body's end: into the pool when the connection may
    // carry another request, else closed.
    void release();
    // On any thread, after the body's end when the connection started its
    // idle watch with the answer: into the pool.
    void putIdle();
    // On home.
    void close();

private:
    http::BodyDecoder::Status nextPiece(std::string& out);
    bool takeBuffered(std::string& out);
    void armIdleTimer(IdlePool::Clock::time_point at);
    void idleTimeUp();
    void arrivedWhileIdle(uint64_t spell);
    void closeIfIdle();
    asio::awaitable<ExchangeOutcome> exchange(const http::ClientRequest& request);
    ExchangeFailure fail(Error error, bool again);
    // On home, after the body's end: whether the connection may go to the
    // pool. One that may not carry another request, or that holds bytes
    // behind its answer, is closed instead.
    bool mayIdle();
    // Into the pool or to a waiter; what the pool gives back is closed.
    void offerToPool();
    // On home: watches the stream and the idle time from now on.
    void watchIdle();
    // On any thread, once it has been put in the pool: bytes that arrived
    // while it was still on its way there close it now.
    void pooled();
    asio::awaitable<void> closeUnsolicited();
    void logUnsolicited() const;

    ConnectionKey key_;
    ProxyForm form_;
    std::unique_ptr<net::Stream> stream_;
    asio::any_io_executor home_;
    net::InputBuffer in_;
    ResponseReader reader_;
    http::BodyDecoder body_;
    bool keep_ = true;  // whether the connection may carry another request
    int requests_ = 0;  // carried before this one
    // The idle watch. The timer is not stopped when the connection is taken:
    // when it goes off, the pool's stamp tells whether the time is up.
    IdlePool& pool_;
    bool idle_ = false;                  // watching as idle, in the pool or on its way there
    uint64_t idleSpell_ = 0;             // which idle spell a readable wait belongs to
    std::atomic<bool> arrived_ = false;  // bytes came in this idle spell
    asio::steady_timer idleTimer_;
    bool timerArmed_ = false;
};

}  // namespace client
