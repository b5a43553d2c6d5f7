#include "client/http2_connection.h"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <span>
#include <string>
#include <utility>

#include "client/http2_body.h"
#include "log/log.h"

namespace client {

namespace {

constexpr size_t readSize = 16384;
// What one turn of the reader takes in at most before it hands the frames
// on: enough for several bodies' DATA, so that a reader is woken once for
// all that had arrived rather than once per record.
constexpr size_t batchSize = 256 * 1024;

// Room for `by` more bytes at the end of `s`, left unwritten for a read to
// fill; the caller cuts `s` back to what was read.
std::span<char> grow(std::string& s, size_t by) {
    const size_t had = s.size();
    s.resize_and_overwrite(had + by, [](char*, size_t size) { return size; });
    return std::span(s).subspan(had);
}

// Waits until `signal` is cancelled: the signal of a change on home.
asio::awaitable<void> changeOf(asio::steady_timer& signal) {
    auto [ignored] = co_await signal.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ignored;
}

// Calls `handler` with the outcome through its own executor: the thread of
// the coroutine that waits for it.
template <class Handler>
Http2Stream::Tell tellOn(Handler handler) {
    return [handler = std::move(handler)](ExchangeOutcome outcome) mutable {
        const auto there = asio::get_associated_executor(handler);
        asio::post(there, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
            std::move(handler)(std::move(outcome));
        });
    };
}

}  // namespace

Http2Stream::Http2Stream(asio::any_io_executor home, uint32_t id)
    : id(id), changed(home, asio::steady_timer::time_point::max()) {}

std::optional<Result<bool>> Http2Stream::take(std::string& out, size_t had) {
    // Swapped into an empty `out` that has no more room: the bytes are not
    // copied and no reservation is lost.
    if (!data.empty() && out.empty() && out.capacity() <= data.capacity()) out.swap(data);
    else out.append(data);
    data.clear();
    if (end == End::ended) return true;
    if (out.size() > had) return false;
    if (end == End::failed) return Result<bool>(error);
    return std::nullopt;
}

Http2Connection::Http2Connection(std::string address, std::unique_ptr<net::Stream> stream, Http2Pool& pool,
                                 Clock::duration idleFor)
    : SharedConnection(std::move(address)),
      home_(stream->executor()),
      stream_(std::move(stream)),
      pool_(pool),
      idleFor_(idleFor),
      written_(home_, asio::steady_timer::time_point::max()),
      idleTimer_(home_) {}

std::shared_ptr<Http2Connection> Http2Connection::open(std::string address, std::unique_ptr<net::Stream> stream,
                                                       Http2Pool& pool, Clock::duration idleFor) {
    auto conn = std::make_shared<Http2Connection>(std::move(address), std::move(stream), pool, idleFor);
    conn->session_.start();
    asio::co_spawn(
        conn->home_, [conn] { return conn->readFrames(); }, asio::detached);
    conn->settle();
    return conn;
}

asio::awaitable<ExchangeOutcome> Http2Connection::send(const http::ClientRequest& request) {
    return ask(request, Claim::slot);
}

asio::awaitable<ExchangeOutcome> Http2Connection::sendDialledFor(const http::ClientRequest& request, Claim claim) {
    return ask(request, claim);
}

void Http2Connection::spare() {
    if (!pool_.add(shared_from_this())) shutDown();
}

void Http2Connection::shutDown() {
    asio::dispatch(home_, [self = shared_from_this()] {
        self->session_.lost(failure("http2: connection closed"));
        self->handleEvents();
        self->finish();
    });
}

asio::awaitable<ExchangeOutcome> Http2Connection::ask(const http::ClientRequest& request, Claim claim) {
    // The request is the caller's, who waits until it is told. Named, not
    // a temporary of the co_await: the compiler would destroy that twice.
    auto start = [self = shared_from_this(), &request, claim](auto handler) {
        asio::dispatch(self->home_, [self, &request, claim, handler = std::move(handler)]() mutable {
            self->open(request, claim, tellOn(std::move(handler)));
        });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(ExchangeOutcome)>(start,
                                                                                                  asio::use_awaitable);
}

void Http2Connection::open(const http::ClientRequest& request, Claim claim, Http2Stream::Tell tell) {
    used_ = true;
    if (claim == Claim::dialledOnly) alone_ = true;
    if (std::optional<ExchangeFailure> refused = refusal(claim)) {
        claimed(claim);
        settle();
        return tell(std::move(*refused));
    }
    const uint32_t id = session_.openStream({.authority = request.authority,
                                             .path = request.target,
                                             .fields = &request.fields,
                                             .acceptGzip = request.asksGzip});
    claimed(claim);
    idleSince_.reset();
    auto stream = std::make_shared<Http2Stream>(home_, id);
    stream->tell = std::move(tell);
    streams_.emplace(id, std::move(stream));
    startFlush();
}

void Http2Connection::answer(std::shared_ptr<Http2Stream> stream) {
    Http2Stream::Tell tell = std::move(stream->tell);
    // A head that came is answered even when the stream failed after it:
    // the body's read tells the failure.
    if (!stream->answered)
        return tell(ExchangeFailure{stream->error, stream->refused ? Disposition::againNow : Disposition::final});
    h2::ResponseHead& head = stream->head;
    Answer answer{{head.status, std::move(head.header), head.contentLength, head.gzip}};
    // A stream that is over already is no longer the connection's: its body
    // is read where the answer goes, without a trip back here.
    if (stream->end != Http2Stream::End::none) answer.body = std::make_unique<Http2Body>(std::move(stream));
    else answer.body = std::make_unique<Http2Body>(shared_from_this(), std::move(stream));
    tell(std::move(answer));
}

std::optional<ExchangeFailure> Http2Connection::refusal(Claim claim) const {
    if (claim == Claim::slot ? session_.canOpenStream() : session_.allowsAnotherStream()) return std::nullopt;
    // Another connection to the same server would say the same.
    if (claim != Claim::slot && session_.peerMaxStreams() == 0)
        return ExchangeFailure{failure("http2: server allows no concurrent streams")};
    // Full since the reservation was made, or no longer usable.
    return ExchangeFailure{failure("http2: no room for another stream"), Disposition::againNow};
}

void Http2Connection::claimed(Claim claim) {
    if (claim == Claim::slot) return slots().arrived(session_.streamRoom());
    slots().publish(session_.streamRoom());
}

asio::awaitable<Result<bool>> Http2Connection::readBody(Http2Stream& stream, std::string& out) {
    const size_t had = out.size();
    std::optional<Result<bool>> taken = stream.take(out, had);
    while (!taken) {
        stream.reader = &out;
        co_await changeOf(stream.changed);
        stream.reader = nullptr;
        taken = stream.take(out, had);
    }
    if (out.size() > had) {
        session_.consumed(stream.id, out.size() - had);
        startFlush();
    }
    co_return std::move(*taken);
}

void Http2Connection::cancel(Http2Stream& stream) {
    // A stream that ended or failed is no longer here.
    if (streams_.erase(stream.id) == 0) return;
    session_.cancel(stream.id);
    settle();
}

asio::awaitable<void> Http2Connection::readFrames() {
    bool atEnd = false;
    for (;;) {
        const Fed fed = feedArrived(atEnd);
        // What the frames called for goes out before more is taken.
        co_await flush();
        if (fed == Fed::closed) co_return;
        if (fed == Fed::outputFull) continue;
        const size_t had = in_.size();
        const Result<size_t> n = co_await stream_->readSome(grow(in_, readSize));
        in_.resize(had + (n ? *n : 0));
        if (!n) {
            session_.lost(n.error());
            handleEvents();
            settle();
            co_return;
        }
        if (*n == 0) atEnd = true;
        else takeArrived();
    }
}

void Http2Connection::takeArrived() {
    size_t n = 0;
    do {
        const size_t had = in_.size();
        n = stream_->readArrived(grow(in_, readSize));
        in_.resize(had + n);
        // Nothing more now, or the end or a failure, which the next read tells.
    } while (n > 0 && in_.size() < batchSize);
}

Http2Connection::Fed Http2Connection::feedArrived(bool atEnd) {
    size_t used = 0;
    h2::ClientSession::Status status;
    bool full = false;
    do {
        status = session_.feed(in_, atEnd, used);
        // Before the input moves: DATA events point into it.
        handleEvents();
        in_.erase(0, used);
        full = session_.output().size() >= h2::kOutputLimit;
    } while (status == h2::ClientSession::Status::open && used > 0 && !full);
    settle();
    if (status == h2::ClientSession::Status::closed) return Fed::closed;
    return full ? Fed::outputFull : Fed::needMore;
}

void Http2Connection::handleEvents() {
    for (h2::Event& event : session_.takeEvents()) onEvent(event);
    for (std::shared_ptr<Http2Stream>& stream : toAnswer_) answer(std::move(stream));
    toAnswer_.clear();
}

void Http2Connection::onEvent(h2::Event& event) {
    if (event.kind == h2::Event::Kind::log) return logMessage(event.text);
    const auto it = streams_.find(event.stream);
    if (it == streams_.end()) return;
    Http2Stream& s = *it->second;
    switch (event.kind) {
    case h2::Event::Kind::head:
        s.head = std::move(event.head);
        s.answered = true;
        toAnswer_.push_back(it->second);
        break;
    case h2::Event::Kind::data: s.dataBuffer() += event.data; break;
    case h2::Event::Kind::end: s.end = Http2Stream::End::ended; break;
    case h2::Event::Kind::failed:
        s.end = Http2Stream::End::failed;
        s.error = std::move(event.error);
        s.refused = event.disposition == h2::Disposition::sendElsewhere;
        if (!s.answered) toAnswer_.push_back(it->second);
        break;
    case h2::Event::Kind::log: break;
    }
    s.changed.cancel();
    if (s.end != Http2Stream::End::none) streams_.erase(it);
}

void Http2Connection::settle() {
    slots().publish(session_.streamRoom());
    if (session_.goneAway()) pool_.remove(this);
    const bool idle = session_.openStreams() == 0;
    if (session_.closed() || (idle && !takesMore())) return finish();
    if (idle) watchIdle();
    startFlush();
}

bool Http2Connection::takesMore() const {
    if (alone_ || session_.goneAway()) return false;
    // A server that allows one stream at a time leaves no room for the
    // pool's requests even while idle: once the request it was dialled for
    // has come, nothing more can.
    return !used_ || session_.canOpenStream();
}

asio::awaitable<void> Http2Connection::flush() {
    if (writing_) {
        co_await changeOf(written_);
        co_return;
    }
    writing_ = true;
    co_await writeOutput();
}

void Http2Connection::startFlush() {
    if (writing_) return;
    if (session_.output().empty()) {
        if (finishing_) closeStream();
        return;
    }
    // Taken now: the requests that come before the writer runs add their
    // frames to its write rather than starting writers of their own.
    writing_ = true;
    asio::co_spawn(
        home_, [self = shared_from_this()] { return self->writeOutput(); }, asio::detached);
}

asio::awaitable<void> Http2Connection::writeOutput() {
    while (!session_.output().empty() && !streamClosed_) {
        session_.takeOutput(outgoing_);
        const std::array<asio::const_buffer, 1> out{asio::buffer(outgoing_)};
        const Result<void> sent = co_await stream_->write(out);
        if (!sent) {
            session_.lost(sent.error());
            handleEvents();
            finishing_ = true;
            slots().publish(0);
            pool_.remove(this);
            break;
        }
    }
    writing_ = false;
    written_.cancel();
    if (finishing_) closeStream();
}

void Http2Connection::watchIdle() {
    if (!idleSince_) idleSince_ = Clock::now();
    if (!idleArmed_) armIdleTimer(*idleSince_ + idleFor_);
}

void Http2Connection::armIdleTimer(Clock::time_point at) {
    idleArmed_ = true;
    idleTimer_.expires_at(at);
    idleTimer_.async_wait([self = shared_from_this()](std::error_code ec) {
        self->idleArmed_ = false;
        if (!ec) self->idleTimeUp();
    });
}

void Http2Connection::idleTimeUp() {
    if (finishing_ || !idleSince_) return;
    if (Clock::now() < *idleSince_ + idleFor_) return armIdleTimer(*idleSince_ + idleFor_);
    // Closed quietly: no GOAWAY.
    session_.lost(failure("http2: idle connection closed"));
    handleEvents();
    finish();
}

void Http2Connection::finish() {
    finishing_ = true;
    slots().publish(0);
    pool_.remove(this);
    startFlush();
}

void Http2Connection::closeStream() {
    if (streamClosed_) return;
    streamClosed_ = true;
    stream_->close();
    idleTimer_.cancel();
}

}  // namespace client
