// One HTTP/2 connection to an upstream host behind the exchange interface:
// the driver of an h2::ClientSession over a secured stream. It lives on one
// home executor and is touched only there; requests from other threads
// come with runOn. One reader task feeds the session what arrives and hands
// its events to the streams; the session's output goes out through one
// writer at a time, so a header block, which the session produces whole,
// is never split by other frames.
//
// A request opens a stream and waits for its head; the body's DATA is kept
// on the stream as it arrives, at most the stream's window, and taken by
// the body handle (http2_body.h), which reports what it took so that the
// window is topped up. The connection leaves its pool on a GOAWAY, on a
// failure and when it closes after its idle time without open streams
// (without a GOAWAY then); a connection error's GOAWAY, which the session
// writes, goes out before the stream is closed. A connection that no
// further request can use (out of the pool, or a server limit that leaves
// the pool no room) closes, without a GOAWAY, once its streams are done.
//
// Requests come in two ways: with a slot reserved in the pool, under the
// pool's rule that keeps one stream free, or as the request the connection
// was dialled for, which may take the last stream the server allows.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "client/exchange.h"
#include "client/http2_pool.h"
#include "h2/client_session.h"
#include "http/client_message.h"
#include "net/stream.h"

namespace client {

// One request's stream as its home sees it.
struct Http2Stream {
    enum class End { none, ended, failed };
    // Gives the request its answer on the request's own thread.
    using Tell = std::move_only_function<void(ExchangeOutcome)>;

    explicit Http2Stream(asio::any_io_executor home, uint32_t id);

    // Moves what has arrived to `out`, which held `had` bytes when the read
    // began: true when the stream has ended, false when bytes came and more
    // may, the failure once the bytes before it are taken; nothing when
    // there is nothing to tell yet.
    std::optional<Result<bool>> take(std::string& out, size_t had);
    // Where DATA goes as it arrives: the waiting read's buffer, else `data`.
    std::string& dataBuffer() { return reader ? *reader : data; }

    uint32_t id;
    bool answered = false;  // the head has come
    End end = End::none;
    h2::ResponseHead head;
    std::string data;  // arrived, not taken yet; at most the stream's window
    // The buffer of the read waiting on home, which DATA is appended to
    // directly: no copy is kept here in between.
    std::string* reader = nullptr;
    Error error;
    bool refused = false;  // by a GOAWAY: never processed, so it may go elsewhere
    Tell tell;             // until the head, or the failure before it, is told
    // Wakes the one task that waits for the stream, on home.
    asio::steady_timer changed;
};

class Http2Connection final : public SharedConnection,
                              public Exchange,
                              public std::enable_shared_from_this<Http2Connection> {
public:
    using Clock = std::chrono::steady_clock;

    // On the stream's executor, which becomes the home: writes the preface
    // and starts reading. `address` is the target address it is pooled
    // under; `pool` must outlive it.
    static std::shared_ptr<Http2Connection> open(std::string address, std::unique_ptr<net::Stream> stream,
                                                 Http2Pool& pool, Clock::duration idleFor);

    Http2Connection(std::string address, std::unique_ptr<net::Stream> stream, Http2Pool& pool, Clock::duration idleFor);

    asio::any_io_executor home() const { return home_; }

    // What lets a request open a stream here.
    enum class Claim {
        slot,         // a slot reserved in the pool (Http2Pool::find)
        dialled,      // the connection was dialled for it and joined the pool
        dialledOnly,  // the same, but it did not join: it carries this request alone
    };

    // Only with a stream slot reserved for the request (Http2Pool::find).
    // A connection that has no room after all, or is no longer usable,
    // answers againNow.
    asio::awaitable<ExchangeOutcome> send(const http::ClientRequest& request) override;
    // The request the connection was dialled for, which holds no slot: it
    // may take the last stream the server allows, so that a server allowing
    // one stream at a time is served too, and one allowing none fails it
    // for good. Claim::dialledOnly closes the connection once its streams
    // are done, since no other request can find it.
    asio::awaitable<ExchangeOutcome> sendDialledFor(const http::ClientRequest& request, Claim claim);
    // From any thread: joins the pool, or is closed when the pool has a
    // usable connection to its address already.
    void spare() override;
    // From any thread: closed on its home, without a GOAWAY.
    void shutDown();

    // On home, for the body: the next bytes of the stream, and true at its
    // end, or its failure; waits while there is nothing.
    asio::awaitable<Result<bool>> readBody(Http2Stream& stream, std::string& out);
    // On home: the body is given up before its end (RST_STREAM CANCEL).
    void cancel(Http2Stream& stream);

private:
    // The request on home, and its answer back where it was asked for as
    // soon as the reader has it: no task waits for it on home.
    asio::awaitable<ExchangeOutcome> ask(const http::ClientRequest& request, Claim claim);
    // On home: opens the request's stream, or tells why it may not.
    void open(const http::ClientRequest& request, Claim claim, Http2Stream::Tell tell);
    // Tells the stream's request its head, with the whole body when the
    // stream is over already, or the failure that came instead.
    void answer(std::shared_ptr<Http2Stream> stream);
    // Why the request may not open a stream, if it may not.
    std::optional<ExchangeFailure> refusal(Claim claim) const;
    // The room left published; a slot's reservation is used up.
    void claimed(Claim claim);
    asio::awaitable<void> readFrames();
    // Appends what can be read without waiting.
    void takeArrived();
    // What feeding left: the session closed, more bytes wanted, or frames
    // that wait until the session's output has been written.
    enum class Fed { closed, needMore, outputFull };
    Fed feedArrived(bool atEnd);
    void handleEvents();
    void onEvent(h2::Event& event);
    // After events: the room published, the pool and the idle watch told,
    // and the session's output on its way.
    void settle();
    // Whether another request may still come once no stream is open.
    bool takesMore() const;
    // Writes the session's output; a writer under way writes it instead,
    // and the call waits for that one.
    asio::awaitable<void> flush();
    // Starts a writer unless one is under way or there is nothing to write.
    void startFlush();
    // The writer: writes the output until none is left, with writing_ set.
    asio::awaitable<void> writeOutput();
    void watchIdle();
    void armIdleTimer(Clock::time_point at);
    void idleTimeUp();
    // The connection takes no more requests: out of the pool, and its
    // stream closed once the output has gone.
    void finish();
    void closeStream();

    asio::any_io_executor home_;
    std::unique_ptr<net::Stream> stream_;
    Http2Pool& pool_;
    const Clock::duration idleFor_;
    h2::ClientSession session_;
    std::map<uint32_t, std::shared_ptr<Http2Stream>> streams_;
    // Heads and early failures of the events at hand, told once all of
    // them are handled, so that a body that came with its head goes along.
    std::vector<std::shared_ptr<Http2Stream>> toAnswer_;
    std::string in_;              // arrived, not yet taken by the session
    bool writing_ = false;        // a writer is under way or about to start
    std::string outgoing_;        // what the writer writes, its room kept between writes
    asio::steady_timer written_;  // wakes those who wait for a writer under way
    bool finishing_ = false;
    bool alone_ = false;  // out of the pool for good: closes when its streams are done
    bool used_ = false;   // a request has come to it
    bool streamClosed_ = false;
    // Since when no stream has been open; the timer is not stopped when a
    // stream opens: when it goes off, this tells whether the time is up.
    std::optional<Clock::time_point> idleSince_;
    asio::steady_timer idleTimer_;
    bool idleArmed_ = false;
};

}  // namespace client
