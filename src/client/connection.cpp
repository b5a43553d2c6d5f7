#include "client/connection.h"

#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <array>

#include "log/log.h"
#include "os/quote.h"

namespace client {

namespace {

constexpr size_t inputBufferSize = 16384;
constexpr size_t unsolicitedShown = 64;

}  // namespace

ClientConnection::ClientConnection(ConnectionKey key, std::unique_ptr<net::Stream> stream, IdlePool& pool)
    : key_(std::move(key)),
      stream_(std::move(stream)),
      home_(stream_->executor()),
      in_(inputBufferSize),
      pool_(pool),
      idleTimer_(home_) {}

asio::awaitable<ClientConnection::Fill> ClientConnection::fill(Error& error) {
    if (inEnded_) co_return Fill::end;
    // A long head line grows the buffer; the reader bounds the head.
    const Result<size_t> n = co_await stream_->readSome(in_.room());
    if (!n) {
        error = n.error();
        co_return Fill::error;
    }
    if (*n == 0) {
        inEnded_ = true;
        co_return Fill::end;
    }
    in_.filled(*n);
    co_return Fill::ok;
}

asio::awaitable<Result<Answer>> ClientConnection::exchange(std::string head, std::string method,
                                                           ExchangeFailure& failure) {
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
        failure = {::failure("http: server closed idle connection"), true};
        co_return failure.error;
    }
    const std::array<asio::const_buffer, 1> request{asio::buffer(head)};
    const uint64_t sentBefore = stream_->bytesSent();
    const Result<void> written = co_await stream_->write(request);
    if (!written) {
        // Only a request of which nothing went out may go again.
        const bool partly = stream_->bytesSent() != sentBefore;
        failure = {written.error(), reused && !partly};
        if (partly) failure.error.text = "http: HTTP/1.x connection broke: " + failure.error.text;
        close();
        co_return failure.error;
    }
    reader_.start(method);
    ResponseHead response;
    bool atEnd = inEnded_ && in_.pending().empty();
    size_t answered = 0;  // bytes of the answer taken so far
    for (;;) {
        size_t used = 0;
        const auto status = reader_.feed(in_.pending(), atEnd, response, used);
        in_.consume(used);
        answered += used;
        if (status == ResponseReader::Status::done) break;
        if (status == ResponseReader::Status::failed) {
            // A connection that ended before the first byte of the answer
            // may have been closed by its server while idle.
            failure = {reader_.error(), reused && reader_.failure() == ResponseReader::Failure::noResponse};
            close();
            co_return failure.error;
        }
        Error readError;
        const Fill f = co_await fill(readError);
        if (f == Fill::error) {
            failure = {readError, reused && answered == 0 && in_.pending().empty()};
            close();
            co_return failure.error;
        }
        atEnd = f == Fill::end;
    }
    body_ = ResponseBody(response.bodyKind, response.contentLength);
    keep_ = response.keepAlive;
    Answer answer{std::move(response)};
    answer.whole = takeBuffered(answer.payload);
    // Then the caller need not come back here: the idle watch starts now.
    if (answer.whole) answer.idle = mayIdle();
    if (answer.idle) watchIdle();
    co_return answer;
}

ResponseBody::Status ClientConnection::nextPiece(std::string& out) {
    size_t used = 0;
    std::string_view payload;
    const auto s = body_.feed(in_.pending(), inEnded_, used, payload);
    in_.consume(used);
    if (s == ResponseBody::Status::data) out.append(payload);
    return s;
}

// The body's payload from the bytes here, without waiting for more; true
// when the body ended within them. A failure is left for readBody.
bool ClientConnection::takeBuffered(std::string& out) {
    ResponseBody::Status s;
    while ((s = nextPiece(out)) == ResponseBody::Status::data) {
    }
    return s == ResponseBody::Status::done;
}

asio::awaitable<Result<bool>> ClientConnection::readBody(std::string& out) {
    for (;;) {
        switch (nextPiece(out)) {
        case ResponseBody::Status::data: co_return false;
        case ResponseBody::Status::done: co_return true;
        case ResponseBody::Status::failed:
            keep_ = false;
            close();
            co_return body_.error();
        case ResponseBody::Status::needMore: break;
        }
        Error readError;
        const Fill f = co_await fill(readError);
        if (f == Fill::error) {
            keep_ = false;
            close();
            co_return readError;
        }
    }
}

bool ClientConnection::mayIdle() {
    if (!keep_) {
        close();
        return false;
    }
    // Bytes that came behind the last answer need no wait.
    if (inEnded_ || !in_.pending().empty()) {
        logUnsolicited();
        close();
        return false;
    }
    return true;
}

void ClientConnection::watchIdle() {
    idle_ = true;
    arrived_ = false;
    stream_->onReadable([self = shared_from_this(), spell = ++idleSpell_] { self->arrivedWhileIdle(spell); });
    if (!timerArmed_) armIdleTimer(IdlePool::Clock::now() + pool_.idleFor());
}

void ClientConnection::pooled() {
    if (arrived_) asio::post(home_, [self = shared_from_this()] { self->closeIfIdle(); });
}

void ClientConnection::armIdleTimer(IdlePool::Clock::time_point at) {
    timerArmed_ = true;
    idleTimer_.expires_at(at);
    idleTimer_.async_wait([self = shared_from_this()](std::error_code ec) {
        if (!ec) self->idleTimeUp();
    });
}

void ClientConnection::idleTimeUp() {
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

void ClientConnection::arrivedWhileIdle(uint64_t spell) {
    // Taken for a request meanwhile: not ours.
    if (spell != idleSpell_) return;
    // Not in the pool yet, it is closed once it is (pooled()).
    arrived_ = true;
    closeIfIdle();
}

void ClientConnection::closeIfIdle() {
    if (pool_.remove(this)) asio::co_spawn(home_, closeUnsolicited(), asio::detached);
}

asio::awaitable<void> ClientConnection::closeUnsolicited() {
    const std::shared_ptr<ClientConnection> self = shared_from_this();
    // Without waiting: what came may be part of a TLS record, whose rest
    // need never come.
    if (!inEnded_) in_.filled(stream_->readArrived(in_.room()));
    logUnsolicited();
    close();
    co_return;
}

void ClientConnection::logUnsolicited() const {
    const std::string_view seen = in_.pending();
    if (!seen.empty())
        logMessage("Unsolicited response received on idle HTTP channel starting with " +
                   quoteString(seen.substr(0, unsolicitedShown)) + "; err=<nil>");
}

void ClientConnection::close() {
    idle_ = false;
    stream_->close();
    idleTimer_.cancel();
}

}  // namespace client
