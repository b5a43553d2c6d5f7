#include "client/connection.h"

#include <array>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>

#include "base/ascii.h"
#include "client/http1_body.h"
#include "log/log.h"
#include "net/buffered_read.h"
#include "os/quote.h"

namespace client {

namespace {

constexpr size_t inputBufferSize = 16384;
// A long head line grows the buffer; the reader bounds the head below this.
constexpr size_t inputBufferLimit = kMaxResponseHead + inputBufferSize;
constexpr size_t unsolicitedShown = 64;

}  // namespace

Http1Connection::Http1Connection(ConnectionKey key, std::unique_ptr<net::Stream> stream, IdlePool& pool, ProxyForm form)
    : key_(std::move(key)),
      form_(std::move(form)),
      stream_(std::move(stream)),
      home_(stream_->executor()),
      in_({inputBufferSize, inputBufferLimit}),
      pool_(pool),
      idleTimer_(home_) {}

asio::awaitable<ExchangeOutcome> Http1Connection::send(const http::ClientRequest& request) {
    ExchangeOutcome outcome = co_await runOn(home_, exchange(request));
    co_return outcome;
}

void Http1Connection::spare() {
    asio::dispatch(home_, [self = shared_from_this()] { self->release(); });
}

ExchangeFailure Http1Connection::fail(Error error, bool again) {
    close();
    return {std::move(error), again ? Disposition::againOnAnotherConnection : Disposition::final};
}

asio::awaitable<ExchangeOutcome> Http1Connection::exchange(const http::ClientRequest& request) {
    // Ends the idle spell: a readable wait still under way is stale.
    ++idleSpell_;
    idle_ = false;
    stream_->cancel();
    const bool reused = requests_++ > 0;
    keep_ = false;
    // Its server closed or answered it while it lay idle, before its watch
    // could tell: the request goes on another connection.
    if (reused && stream_->readable()) {
        co_await closeUnsolicited();
        co_return fail(::failure("http: server closed idle connection"), true);
    }
    const std::string head = requestHead(request, form_);
    const std::array<asio::const_buffer, 1> out{asio::buffer(head)};
    const uint64_t sentBefore = stream_->bytesSent();
    const Result<void> written = co_await stream_->write(out);
    if (!written) {
        // Only a request of which nothing went out may go again.
        const bool partly = stream_->bytesSent() != sentBefore;
        Error e = written.error();
        if (partly) e.text = "http: HTTP/1.x connection broke: " + e.text;
        co_return fail(std::move(e), reused && !partly);
    }
    reader_.start(request.method);
    ResponseHead response;
    bool atEnd = in_.ended() && in_.pending().empty();
    size_t answered = 0;  // bytes of the answer taken so far
    for (;;) {
        size_t used = 0;
        const auto status = reader_.feed(in_.pending(), atEnd, response, used);
        in_.consume(used);
        answered += used;
        if (status == ResponseReader::Status::done) break;
        // A connection that ended before the first byte of the answer may
        // have been closed by its server while idle.
        if (status == ResponseReader::Status::failed)
            co_return fail(reader_.error(), reused && reader_.failure() == ResponseReader::Failure::noResponse);
        const Result<size_t> n = co_await net::readInto(*stream_, in_);
        if (!n) co_return fail(n.error(), reused && answered == 0 && in_.pending().empty());
        atEnd = *n == 0;
    }
    body_ = http::BodyDecoder(response.bodyKind, response.contentLength);
    keep_ = response.keepAlive;
    // Over HTTP/1.1 a gzip coding is named in any letter case.
    const bool gzip = request.asksGzip && equalsIgnoringCase(response.header.get("Content-Encoding"), "gzip");
    Answer answer{{response.status, std::move(response.header), response.contentLength, gzip}};
    std::string payload;
    const bool whole = takeBuffered(payload);
    // Then the caller need not come back here: the idle watch starts now.
    const bool idle = whole && mayIdle();
    if (idle) watchIdle();
    answer.body = std::make_unique<Http1Body>(shared_from_this(), std::move(payload), whole, idle);
    co_return answer;
}

http::BodyDecoder::Status Http1Connection::nextPiece(std::string& out) {
    size_t used = 0;
    std::string_view payload;
    const auto s = body_.feed(in_.pending(), in_.ended(), used, payload);
    in_.consume(used);
    if (s == http::BodyDecoder::Status::data) out.append(payload);
    return s;
}

// The body's payload from the bytes here, without waiting for more; true
// when the body ended within them. A failure is left for readBody.
bool Http1Connection::takeBuffered(std::string& out) {
    http::BodyDecoder::Status s;
    while ((s = nextPiece(out)) == http::BodyDecoder::Status::data) {
    }
    return s == http::BodyDecoder::Status::done;
}

asio::awaitable<Result<bool>> Http1Connection::readBody(std::string& out) {
    for (;;) {
        switch (nextPiece(out)) {
        case http::BodyDecoder::Status::data: co_return false;
        case http::BodyDecoder::Status::done: co_return true;
        case http::BodyDecoder::Status::failed:
            keep_ = false;
            close();
            co_return peerFailure(std::string(http::bodyFailureText(body_.failure())));
        case http::BodyDecoder::Status::needMore: break;
        }
        const Result<size_t> n = co_await net::readInto(*stream_, in_);
        if (!n) {
            keep_ = false;
            close();
            co_return n.error();
        }
    }
}

void Http1Connection::release() {
    if (!mayIdle()) return;
    offerToPool();
    // Watched only when it stays in the pool: here on its home, a taker's
    // exchange comes only after the watch has started.
    if (pool_.holds(this)) watchIdle();
}

void Http1Connection::putIdle() {
    offerToPool();
    pooled();
}

void Http1Connection::offerToPool() {
    if (std::shared_ptr<PooledConnection> out = pool_.put(shared_from_this())) {
        auto closing = std::static_pointer_cast<Http1Connection>(std::move(out));
        asio::post(closing->home_, [closing] { closing->close(); });
    }
}

bool Http1Connection::mayIdle() {
    if (!keep_) {
        close();
        return false;
    }
    // Bytes that came behind the last answer need no wait.
    if (in_.ended() || !in_.pending().empty()) {
        logUnsolicited();
        close();
        return false;
    }
    return true;
}

void Http1Connection::watchIdle() {
    idle_ = true;
    arrived_ = false;
    stream_->onReadable([self = shared_from_this(), spell = ++idleSpell_] { self->arrivedWhileIdle(spell); });
    if (!timerArmed_) armIdleTimer(IdlePool::Clock::now() + pool_.idleFor());
}

void Http1Connection::pooled() {
    if (arrived_) asio::post(home_, [self = shared_from_this()] { self->closeIfIdle(); });
}

void Http1Connection::armIdleTimer(IdlePool::Clock::time_point at) {
    timerArmed_ = true;
    idleTimer_.expires_at(at);
    idleTimer_.async_wait([self = shared_from_this()](std::error_code ec) {
        if (!ec) self->idleTimeUp();
    });
}

void Http1Connection::idleTimeUp() {
    timerArmed_ = false;
    const IdlePool::Clock::time_point now = IdlePool::Clock::now();
    if (pool_.expire(this, now)) {
        close();
        return;
    }
    // Taken and given back since the timer was set, it has been idle for
    // less; on its way to the pool, its idle time has not begun.
    if (const auto until = pool_.idleUntil(this)) armIdleTimer(*until);
    else if (idle_) armIdleTimer(now + pool_.idleFor());
}

void Http1Connection::arrivedWhileIdle(uint64_t spell) {
    // Taken for a request meanwhile: not ours.
    if (spell != idleSpell_) return;
    // Not in the pool yet, it is closed once it is (pooled()).
    arrived_ = true;
    closeIfIdle();
}

void Http1Connection::closeIfIdle() {
    // The task holds the connection from its spawn on: the pool and the
    // caller may let go of theirs before it first runs.
    if (pool_.remove(this))
        asio::co_spawn(
            home_, [self = shared_from_this()] { return self->closeUnsolicited(); }, asio::detached);
}

asio::awaitable<void> Http1Connection::closeUnsolicited() {
    // Without waiting: what came may be part of a TLS record, whose rest
    // need never come.
    net::readArrivedInto(*stream_, in_);
    logUnsolicited();
    close();
    co_return;
}

void Http1Connection::logUnsolicited() const {
    const std::string_view seen = in_.pending();
    if (!seen.empty())
        logMessage("Unsolicited response received on idle HTTP channel starting with " +
                   quoteString(seen.substr(0, unsolicitedShown)) + "; err=<nil>");
}

void Http1Connection::close() {
    idle_ = false;
    stream_->close();
    idleTimer_.cancel();
}

}  // namespace client
