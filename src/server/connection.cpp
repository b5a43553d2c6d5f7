// The connection driver: reads requests into its input buffer, feeds them
// to the request reader, runs the handler, and moves the bytes that the
// reply framer produces onto the stream. The HTTP rules live in the two
// engines; what is here is buffers, reads, writes and closing.
#include "server/connection.h"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "http/date.h"
#include "log/log.h"
#include "net/buffered_read.h"
#include "net/tcp_stream.h"
#include "os/process.h"
#include "server/idle_reads.h"
#include "server/reply_framer.h"
#include "server/request_reader.h"

namespace server {

namespace {

using asio::ip::tcp;

constexpr int64_t readAllowance = 1048576 + 4096;
constexpr size_t inputBufferSize = 4096;
// Far more than a head needs: its reads stop at the allowance, and what came
// before it with the last body is one read.
constexpr size_t inputBufferLimit = 4 * size_t(readAllowance);
constexpr size_t replyBufferSize = 2048;
constexpr size_t outputBufferSize = 4096;
constexpr int64_t optionsBodyLimit = 4096;
constexpr size_t panicTraceLimit = 65536;
// Field maps grown past this by one request give their storage back.
constexpr size_t idleFieldsLimit = 4096;
constexpr auto closeWait = std::chrono::milliseconds(500);

constexpr std::string_view continueReply = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view tooLargeReply =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "431 Request Header Fields Too Large";

std::string badRequestReply(std::string_view reason) {
    std::string status = "400 Bad Request";
    if (!reason.empty()) {
        status += ": ";
        status += reason;
    }
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + status;
}

// What the log shows of a failing handler: the exception's type.
std::string currentExceptionTrace() {
    std::type_info* t = abi::__cxa_current_exception_type();
    if (!t) return "unknown exception\n";
    int status = 0;
    char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
    std::string trace = "exception of type ";
    trace += status == 0 && name ? name : t->name();
    std::free(name);
    trace += " thrown by the handler\n";
    if (trace.size() > panicTraceLimit) trace.resize(panicTraceLimit);
    return trace;
}

std::string currentExceptionText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

std::string peerText(const tcp::socket& socket) {
    std::error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    return ec ? std::string("unknown") : net::endpointText(remote);
}

// A thread's spare objects of one kind, of which it keeps a few for reuse.
template <class T>
class Spares {
public:
    // Empty when there is none.
    static T take() {
        if (spare_.empty()) return T();
        T t = std::move(spare_.back());
        spare_.pop_back();
        return t;
    }
    static void give(T t) {
        if (spare_.size() < kept) spare_.push_back(std::move(t));
    }

private:
    static constexpr size_t kept = 8;
    static thread_local inline std::vector<T> spare_;
};

// The output buffer is taken for each reply and given back after it, so that
// a connection between requests holds none and a reply allocates none: one
// allocation for the head and the pieces that join it, when there is no spare.
std::string takeOutput() {
    std::string out = Spares<std::string>::take();
    out.reserve(outputBufferSize);
    return out;
}

void giveOutput(std::string out) {
    if (out.capacity() != outputBufferSize) return;
    out.clear();
    Spares<std::string>::give(std::move(out));
}

// What a connection needs only while it has a request: the input buffer,
// the request and reply state, and the output buffers. A connection that
// waits idle gives it back to its thread's shelf, so that it holds no more
// than its socket and a small frame; the next request on the thread takes
// it from there.
struct Work {
    // One request's body and reply, reset by assignment; the storage
    // around it is kept from one to the next.
    struct Exchange {
        http::BodyDecoder body;  // as far as it has been read
        bool watched = false;    // announced "100-continue"
        bool continued = false;
        size_t bufLen = 0;  // bytes in the reply buffer
        bool handlerDone = false;
    };

    net::InputBuffer in{{inputBufferSize, inputBufferLimit}};
    RequestReader reader;
    http::Request req;
    Exchange ex;
    ReplyFramer framer;
    http::HeaderMap header;       // the handler's, live
    std::unique_ptr<char[]> buf;  // the reply buffer, held only while a reply is written
    std::string out;

    // Between requests: keeps the storage of the usual sizes for the next
    // request and gives up what one large request grew.
    void tidy() {
        buf.reset();
        for (http::HeaderMap* m : {&req.header, &header})
            if (m->footprint() > idleFieldsLimit) m->release();
        in.shrinkTo(inputBufferSize);
    }
};

// Work comes from the thread's spares; the idle sweep has the memory of
// what is not kept go back to the system.
std::unique_ptr<Work> takeWork() {
    std::unique_ptr<Work> w = Spares<std::unique_ptr<Work>>::take();
    return w ? std::move(w) : std::make_unique<Work>();
}

// Whatever state `w` was left in.
void giveWork(std::unique_ptr<Work> w) {
    w->in.clear();
    w->tidy();
    giveOutput(std::move(w->out));
    Spares<std::unique_ptr<Work>>::give(std::move(w));
}

class Connection;
asio::awaitable<void> serveAgain(std::shared_ptr<Connection> c);

class Connection final : public http::ReplyWriter, IdleReads::Waiter, public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, std::string peer, const RouteTable& routes)
        : stream_(std::move(socket), peer),
          peer_(std::move(peer)),
          routes_(routes),
          idle_(IdleReads::of(stream_.executor())),
          work_(takeWork()) {}
    ~Connection() {
        idle_.remove(*this);
        if (work_) giveWork(std::move(work_));
    }

    asio::awaitable<void> serve();

    http::HeaderMap& replyHeader() override { return work_->header; }
    void sendStatus(int code) override;
    asio::awaitable<Result<size_t>> writeBody(std::string_view bytes) override;
    asio::awaitable<Result<int64_t>> sendFile(const http::FileSource& file, int64_t offset, int64_t length) override;

private:
    void cancelIdleRead() override { stream_.cancel(); }
    enum class Next { request, idle, end };
    asio::awaitable<Next> readNextRequest();
    bool tookRead(size_t n);
    void park();
    size_t readArrived();
    asio::awaitable<void> sendRawError();
    BodyFacts bodyFacts() const;
    asio::awaitable<Drained> drainBody(int64_t budget, int64_t payloadLimit, bool byHandler);

    void startReply();
    asio::awaitable<bool> runHandler();
    asio::awaitable<void> optionsReply();
    void fixStatus(int code);
    asio::awaitable<void> passOn(std::string_view piece);
    asio::awaitable<void> passOnBuffered();
    asio::awaitable<Result<int64_t>> sendHeld(std::string_view held, int64_t offset, int64_t length);
    asio::awaitable<void> produceHead(std::string_view first);
    asio::awaitable<void> finishReply();
    asio::awaitable<void> flush(std::string_view extra = {});
    void writeFailed(Error e);
    asio::awaitable<void> lingerAndClose();

    net::TcpStream stream_;
    std::string peer_;
    const RouteTable& routes_;
    IdleReads& idle_;
    int64_t allowance_ = 0;
    bool skipLineBreaks_ = false;  // before the next request: it follows a POST
    std::unique_ptr<Work> work_;   // held while there is a request
    std::optional<Error> writeError_;
};

// The next request's head, read into the input buffer. A connection that
// was parked has nothing but its socket: it takes its Work and reads what
// woke it, at once, since the end that the wait saw leaves Asio's next read
// waiting for an edge that never comes.
asio::awaitable<Connection::Next> Connection::readNextRequest() {
    const bool resumed = !work_;
    if (resumed) work_ = takeWork();
    work_->reader.start(skipLineBreaks_);
    allowance_ = readAllowance;
    bool atEnd = work_->in.ended() && work_->in.pending().empty();
    if (resumed) atEnd = tookRead(readArrived());
    for (;;) {
        size_t used = 0;
        const auto status = work_->reader.feed(work_->in.pending(), atEnd, work_->req, used);
        work_->in.consume(used);
        if (status == RequestReader::Status::done) break;
        if (status == RequestReader::Status::failed) {
            co_await sendRawError();
            co_return Next::end;
        }
        // A head that fills the buffer is too large, as one past the allowance is.
        if (work_->in.full()) allowance_ = 0;
        if (allowance_ <= 0) {
            atEnd = true;
            continue;
        }
        // A read with nothing pending waits for the peer, maybe long: when
        // the idle sweep cancels it, a connection with no byte of a request
        // is parked, and one inside a head waits on without the memory of
        // its input buffer.
        const bool waits = work_->in.pending().empty();
        if (waits) idle_.add(*this, stream_.executor());
        Result<size_t> n = co_await net::readInto(stream_, work_->in, size_t(allowance_));
        if (waits) idle_.remove(*this);
        if (!n && waits && swept()) {
            if (work_->reader.untouched()) co_return Next::idle;
            work_->in.release();
            co_await stream_.waitReadable();
            n = readArrived();
        }
        if (!n) co_return Next::end;
        atEnd = tookRead(*n);
    }
    skipLineBreaks_ = work_->req.method == "POST";
    co_return Next::request;
}

// Counts `n` bytes read against the allowance: whether the input ended.
bool Connection::tookRead(size_t n) {
    allowance_ -= int64_t(n);
    return n == 0;
}

// The connection waits for its next request holding only itself and the
// wait: its Work goes back to the shelf and its coroutines end. Bytes, the
// end or a failure start it again.
void Connection::park() {
    skipLineBreaks_ = work_->reader.skipsLineBreaks();
    giveWork(std::move(work_));
    stream_.onReadable(
        [self = shared_from_this()] { asio::co_spawn(self->stream_.executor(), serveAgain(self), asio::detached); });
}

asio::awaitable<void> Connection::sendRawError() {
    using F = RequestReader::Failure;
    if (work_->reader.failure() == F::noRequest) co_return;
    if (work_->reader.failure() == F::syntax && work_->reader.failedInHead() && allowance_ <= 0) {
        const std::array<asio::const_buffer, 1> reply{asio::buffer(tooLargeReply)};
        (void)co_await stream_.write(reply);
        co_await lingerAndClose();
        co_return;
    }
    const std::string text = badRequestReply(work_->reader.reason());
    const std::array<asio::const_buffer, 1> reply{asio::buffer(text)};
    (void)co_await stream_.write(reply);
}

// What arrived after a wait for readiness, read at once: the end that such
// a wait saw leaves Asio's next read waiting for an edge that never comes.
// Nothing read, at the end or on a failure, ends the input.
size_t Connection::readArrived() {
    const std::span<char> room = work_->in.room();
    const size_t n = stream_.readArrived(room.first(std::min(room.size(), size_t(allowance_))));
    work_->in.filled(n);
    if (n == 0) work_->in.markEnded();
    return n;
}

BodyFacts Connection::bodyFacts() const {
    return BodyFacts{work_->ex.body.kind(), work_->req.contentLength, work_->ex.body.remaining(),
                     work_->ex.body.ended(), work_->ex.watched && !work_->ex.body.ended()};
}

// Reads and drops body bytes until the body ends, `budget` bytes (framing
// included) have been read, or more than `payloadLimit` bytes of payload.
asio::awaitable<Drained> Connection::drainBody(int64_t budget, int64_t payloadLimit, bool byHandler) {
    if (byHandler && work_->ex.watched && !work_->ex.continued && !work_->ex.body.ended()) {
        work_->ex.continued = true;
        const std::array<asio::const_buffer, 1> interim{asio::buffer(continueReply)};
        const Result<void> sent = co_await stream_.write(interim);
        if (!sent) co_return Drained::failed;
    }
    int64_t payloadRead = 0;
    for (;;) {
        if (payloadRead > payloadLimit) co_return Drained::limitReached;
        if (work_->ex.body.ended()) co_return Drained::complete;
        if (budget == 0) co_return Drained::limitReached;
        const size_t buffered = work_->in.pending().size();
        // A body with a length is payload alone: no more of it is taken than
        // decides the limit.
        const int64_t allowed = work_->ex.body.kind() == http::BodyKind::length
                                    ? std::min(budget - 1, payloadLimit - payloadRead) + 1
                                    : budget;
        const size_t offered = size_t(std::min<int64_t>(int64_t(buffered), allowed));
        const bool atEnd = work_->in.ended() && offered == buffered;
        size_t used = 0;
        std::string_view payload;
        const auto s = work_->ex.body.feed(work_->in.pending().substr(0, offered), atEnd, used, payload);
        work_->in.consume(used);
        budget -= int64_t(used);
        if (s == http::BodyDecoder::Status::failed) co_return Drained::failed;
        if (s == http::BodyDecoder::Status::data) payloadRead += int64_t(payload.size());
        if (s != http::BodyDecoder::Status::needMore) continue;
        if (offered < buffered) co_return Drained::limitReached;  // more is there, but not for us
        if (!co_await net::readInto(stream_, work_->in)) co_return Drained::failed;
    }
}

void Connection::startReply() {
    work_->framer.start(work_->req, work_->reader.isPreface());
    work_->header.clear();
    work_->ex = Work::Exchange{http::BodyDecoder(work_->reader.bodyKind(), work_->req.contentLength)};
}

void Connection::sendStatus(int code) {
    if (work_->framer.statusFixed()) {
        logMessage("http: superfluous sendStatus call");
        return;
    }
    fixStatus(code);
}

void Connection::fixStatus(int code) {
    const std::string diagnostic = work_->framer.fixStatus(code, work_->header);
    if (!diagnostic.empty()) logMessage(diagnostic);
}

void Connection::writeFailed(Error e) {
    if (!writeError_) writeError_ = std::move(e);
    stream_.close();
}

asio::awaitable<Result<size_t>> Connection::writeBody(std::string_view bytes) {
    if (!work_->framer.statusFixed()) fixStatus(200);
    if (bytes.empty()) co_return size_t(0);
    if (Result<void> ok = work_->framer.accept(int64_t(bytes.size())); !ok) co_return ok.error();
    work_->framer.wrote(int64_t(bytes.size()));
    const size_t total = bytes.size();
    while (!bytes.empty() && !writeError_) {
        const size_t room = replyBufferSize - work_->ex.bufLen;
        if (!work_->buf) work_->buf = std::make_unique_for_overwrite<char[]>(replyBufferSize);
        if (bytes.size() <= room) {
            std::memcpy(work_->buf.get() + work_->ex.bufLen, bytes.data(), bytes.size());
            work_->ex.bufLen += bytes.size();
            break;
        }
        if (work_->ex.bufLen == 0) {
            co_await passOn(bytes);
            break;
        }
        std::memcpy(work_->buf.get() + work_->ex.bufLen, bytes.data(), room);
        bytes.remove_prefix(room);
        work_->ex.bufLen = replyBufferSize;
        co_await passOnBuffered();
    }
    if (writeError_) co_return *writeError_;
    co_return total;
}

asio::awaitable<void> Connection::passOnBuffered() {
    if (work_->ex.bufLen == 0) co_return;
    const size_t n = std::exchange(work_->ex.bufLen, 0);
    co_await passOn({work_->buf.get(), n});
}

asio::awaitable<void> Connection::passOn(std::string_view piece) {
    if (!work_->framer.headProduced()) co_await produceHead(piece);
    if (writeError_ || !work_->framer.sendsBody()) co_return;
    work_->framer.beginPiece(work_->out, piece.size());
    if (work_->out.size() + piece.size() + 2 <= outputBufferSize) {
        work_->out += piece;
    } else {
        co_await flush(piece);
    }
    work_->framer.endPiece(work_->out);
}

asio::awaitable<void> Connection::produceHead(std::string_view first) {
    if (work_->framer.beginHead(first, work_->ex.handlerDone, bodyFacts())) {
        const Drained drained = co_await drainBody(ReplyFramer::unreadBodyLimit + 1, INT64_MAX, false);
        work_->framer.bodyDrained(drained);
    }
    if (work_->out.capacity() < outputBufferSize) work_->out = takeOutput();
    const std::string diagnostic = work_->framer.writeHead(work_->out, http::currentHttpDate());
    if (!diagnostic.empty()) logMessage(diagnostic);
}

// Empties the output buffer onto the stream, followed by `extra`.
asio::awaitable<void> Connection::flush(std::string_view extra) {
    if (writeError_ || (work_->out.empty() && extra.empty())) co_return;
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(work_->out), asio::buffer(extra)};
    Result<void> done = co_await stream_.write(buffers);
    work_->out.clear();
    if (!done) writeFailed(std::move(done.error()));
}

asio::awaitable<Result<int64_t>> Connection::sendFile(const http::FileSource& file, int64_t offset, int64_t length) {
    if (!work_->framer.statusFixed()) fixStatus(200);
    if (length <= 0) co_return int64_t(0);
    if (!work_->framer.sendsRawFile() || !stream_.canSendFile()) {
        // Read it and write it like any body.
        std::vector<char> block(size_t(std::min<int64_t>(length, 65536)));
        int64_t copied = 0;
        while (copied < length) {
            const size_t want = size_t(std::min<int64_t>(length - copied, int64_t(block.size())));
            Result<size_t> n = file.readAt(offset + copied, {block.data(), want});
            if (!n || *n == 0) break;
            Result<size_t> w = co_await writeBody({block.data(), *n});
            if (!w) co_return w.error();
            copied += int64_t(*n);
        }
        co_return copied;
    }
    if (Result<void> ok = work_->framer.accept(length); !ok) co_return ok.error();
    co_await passOnBuffered();
    if (!work_->framer.headProduced()) co_await produceHead({});
    if (writeError_) co_return *writeError_;
    if (file.inMemory()) co_return co_await sendHeld(file.held(), offset, length);
    Result<int64_t> sent = co_await stream_.sendFile(work_->out, file, offset, length);
    work_->out.clear();
    if (!sent) {
        writeFailed(sent.error());
        co_return *writeError_;
    }
    // What counts is what went out: a file that shrank leaves the reply
    // short of its length, and such a reply never keeps its connection.
    work_->framer.wrote(*sent);
    co_return *sent;
}

// Bytes held in memory join the head in the output buffer, so that a small
// reply leaves in one write; a larger piece goes out gathered with it.
asio::awaitable<Result<int64_t>> Connection::sendHeld(std::string_view held, int64_t offset, int64_t length) {
    const std::string_view piece = held.substr(std::min(size_t(offset), held.size()), size_t(length));
    work_->framer.wrote(int64_t(piece.size()));
    co_await passOn(piece);
    if (writeError_) co_return *writeError_;
    co_return int64_t(piece.size());
}

asio::awaitable<void> Connection::finishReply() {
    work_->ex.handlerDone = true;
    if (!work_->framer.statusFixed()) fixStatus(200);
    co_await passOnBuffered();
    if (!work_->framer.headProduced()) co_await produceHead({});
    if (!writeError_) work_->framer.writeEnd(work_->out);
    co_await flush();
    if (!writeError_ && work_->framer.closeBody(bodyFacts())) {
        const Drained drained = co_await drainBody(ReplyFramer::unreadBodyLimit, INT64_MAX, false);
        work_->framer.bodyClosed(drained);
    }
}

asio::awaitable<void> Connection::optionsReply() {
    work_->header.set("Content-Length", "0");
    if (work_->req.contentLength == 0) co_return;
    // At most 4,096 bytes of payload are read; the framing of a chunked body
    // is bounded like any unread body's.
    const Drained drained = co_await drainBody(ReplyFramer::unreadBodyLimit + 1, optionsBodyLimit, true);
    if (drained == Drained::limitReached) work_->header.set("Connection", "close");
}

// Runs the handler; false when it failed by unwinding.
asio::awaitable<bool> Connection::runHandler() {
    const std::string_view expect = work_->req.header.get("Expect");
    if (http::hasToken(expect, "100-continue")) {
        work_->ex.watched = work_->req.atLeast(1, 1) && work_->req.contentLength != 0;
    } else if (!expect.empty()) {
        work_->header.set("Connection", "close");
        fixStatus(417);
        co_return true;
    }
    bool failed = false;
    try {
        if (work_->req.target == "*" && work_->req.method == "OPTIONS") co_await optionsReply();
        else co_await routes_.routeRequest(*this, work_->req);
    } catch (const std::bad_alloc&) {
        // Nothing can be trusted to go on without memory.
        exitOutOfMemory();
    } catch (...) {
        logMessage("http: panic serving " + peer_ + ": " + currentExceptionText() + "\n" + currentExceptionTrace());
        failed = true;
    }
    co_return !failed;
}

asio::awaitable<void> Connection::lingerAndClose() {
    stream_.shutdownSend();
    asio::steady_timer timer(stream_.executor(), closeWait);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    stream_.close();
}

asio::awaitable<void> serveAgain(std::shared_ptr<Connection> c) { co_await c->serve(); }

asio::awaitable<void> Connection::serve() {
    for (;;) {
        const Next next = co_await readNextRequest();
        if (next == Next::idle) park();
        if (next != Next::request) co_return;
        work_->req.remoteAddr = peer_;
        startReply();
        const bool handled = co_await runHandler();
        if (!handled) {
            // What was passed on goes out; the reply buffer does not.
            co_await flush();
            co_return;
        }
        co_await finishReply();
        if (!work_->framer.keep(writeError_.has_value())) {
            if (work_->framer.lingers()) co_await lingerAndClose();
            co_return;
        }
        giveOutput(std::move(work_->out));
        work_->tidy();
    }
}

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, const RouteTable& routes) {
    std::string peer = peerText(socket);
    const auto c = std::make_shared<Connection>(std::move(socket), std::move(peer), routes);
    co_await c->serve();
}

}  // namespace server
