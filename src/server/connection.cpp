// The connection driver: reads requests into its input buffer, feeds them
// to the request reader, runs the handler, and moves the bytes that the
// reply framer produces onto the stream. The HTTP rules live in the two
// engines; what is here is buffers, reads, writes and closing.
#include "server/connection.h"

#include <cxxabi.h>

#include <algorithm>
#include <array>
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

class Connection final : public http::ReplyWriter, IdleReads::Waiter {
public:
    Connection(tcp::socket socket, std::string peer, const RouteTable& routes)
        : stream_(std::move(socket), peer),
          peer_(std::move(peer)),
          routes_(routes),
          idle_(IdleReads::of(stream_.executor())),
          in_({inputBufferSize, inputBufferLimit}) {}
    ~Connection() { idle_.remove(*this); }

    asio::awaitable<void> serve();

    http::HeaderMap& replyHeader() override { return header_; }
    void sendStatus(int code) override;
    asio::awaitable<Result<size_t>> writeBody(std::string_view bytes) override;
    asio::awaitable<Result<int64_t>> sendFile(const http::FileSource& file, int64_t offset, int64_t length) override;

private:
    void cancelIdleRead() override { stream_.cancel(); }
    asio::awaitable<bool> readNextRequest();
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
    void shrinkWhenIdle();

    net::TcpStream stream_;
    std::string peer_;
    const RouteTable& routes_;
    IdleReads& idle_;

    net::InputBuffer in_;
    int64_t allowance_ = 0;
    RequestReader reader_;
    http::Request req_;
    bool lastWasPost_ = false;

    // One request's body and reply, reset by assignment; the storage
    // below is kept from one to the next.
    struct Exchange {
        http::BodyDecoder body;  // as far as it has been read
        bool watched = false;    // announced "100-continue"
        bool continued = false;
        size_t bufLen = 0;  // bytes in the reply buffer
        bool handlerDone = false;
    };
    Exchange ex_;
    ReplyFramer framer_;
    http::HeaderMap header_;       // the handler's, live
    std::unique_ptr<char[]> buf_;  // the reply buffer, held only while a reply is written
    std::string out_;
    std::optional<Error> writeError_;
};

asio::awaitable<bool> Connection::readNextRequest() {
    reader_.start(lastWasPost_);
    allowance_ = readAllowance;
    bool atEnd = in_.ended() && in_.pending().empty();
    for (;;) {
        size_t used = 0;
        const auto status = reader_.feed(in_.pending(), atEnd, req_, used);
        in_.consume(used);
        if (status == RequestReader::Status::done) break;
        if (status == RequestReader::Status::failed) {
            co_await sendRawError();
            co_return false;
        }
        // A head that fills the buffer is too large, as one past the allowance is.
        if (in_.full()) allowance_ = 0;
        if (allowance_ <= 0) {
            atEnd = true;
            continue;
        }
        // A read with nothing pending waits for the peer, maybe long: when
        // the idle sweep cancels it, the connection waits on without its
        // input buffer, which it takes again once bytes are there.
        const bool waits = in_.pending().empty();
        if (waits) idle_.add(*this, stream_.executor());
        Result<size_t> n = co_await net::readInto(stream_, in_, size_t(allowance_));
        if (waits) idle_.remove(*this);
        if (!n && waits && swept()) {
            in_.release();
            co_await stream_.waitReadable();
            n = readArrived();
        }
        if (!n) co_return false;
        allowance_ -= int64_t(*n);
        atEnd = *n == 0;
    }
    lastWasPost_ = req_.method == "POST";
    co_return true;
}

asio::awaitable<void> Connection::sendRawError() {
    using F = RequestReader::Failure;
    if (reader_.failure() == F::noRequest) co_return;
    if (reader_.failure() == F::syntax && reader_.failedInHead() && allowance_ <= 0) {
        const std::array<asio::const_buffer, 1> reply{asio::buffer(tooLargeReply)};
        (void)co_await stream_.write(reply);
        co_await lingerAndClose();
        co_return;
    }
    const std::string text = badRequestReply(reader_.reason());
    const std::array<asio::const_buffer, 1> reply{asio::buffer(text)};
    (void)co_await stream_.write(reply);
}

// What arrived after a wait for readiness, read at once: the end that such
// a wait saw leaves Asio's next read waiting for an edge that never comes.
// Nothing read, at the end or on a failure, ends the input.
size_t Connection::readArrived() {
    const std::span<char> room = in_.room();
    const size_t n = stream_.readArrived(room.first(std::min(room.size(), size_t(allowance_))));
    in_.filled(n);
    if (n == 0) in_.markEnded();
    return n;
}

BodyFacts Connection::bodyFacts() const {
    return BodyFacts{ex_.body.kind(), req_.contentLength, ex_.body.remaining(), ex_.body.ended(),
                     ex_.watched && !ex_.body.ended()};
}

// Reads and drops body bytes until the body ends, `budget` bytes (framing
// included) have been read, or more than `payloadLimit` bytes of payload.
asio::awaitable<Drained> Connection::drainBody(int64_t budget, int64_t payloadLimit, bool byHandler) {
    if (byHandler && ex_.watched && !ex_.continued && !ex_.body.ended()) {
        ex_.continued = true;
        const std::array<asio::const_buffer, 1> interim{asio::buffer(continueReply)};
        const Result<void> sent = co_await stream_.write(interim);
        if (!sent) co_return Drained::failed;
    }
    int64_t payloadRead = 0;
    for (;;) {
        if (payloadRead > payloadLimit) co_return Drained::limitReached;
        if (ex_.body.ended()) co_return Drained::complete;
        if (budget == 0) co_return Drained::limitReached;
        const size_t buffered = in_.pending().size();
        // A body with a length is payload alone: no more of it is taken than
        // decides the limit.
        const int64_t allowed =
            ex_.body.kind() == http::BodyKind::length ? std::min(budget - 1, payloadLimit - payloadRead) + 1 : budget;
        const size_t offered = size_t(std::min<int64_t>(int64_t(buffered), allowed));
        const bool atEnd = in_.ended() && offered == buffered;
        size_t used = 0;
        std::string_view payload;
        const auto s = ex_.body.feed(in_.pending().substr(0, offered), atEnd, used, payload);
        in_.consume(used);
        budget -= int64_t(used);
        if (s == http::BodyDecoder::Status::failed) co_return Drained::failed;
        if (s == http::BodyDecoder::Status::data) payloadRead += int64_t(payload.size());
        if (s != http::BodyDecoder::Status::needMore) continue;
        if (offered < buffered) co_return Drained::limitReached;  // more is there, but not for us
        if (!co_await net::readInto(stream_, in_)) co_return Drained::failed;
    }
}

void Connection::startReply() {
    framer_.start(req_, reader_.isPreface());
    header_.clear();
    ex_ = Exchange{http::BodyDecoder(reader_.bodyKind(), req_.contentLength)};
}

void Connection::sendStatus(int code) {
    if (framer_.statusFixed()) {
        logMessage("http: superfluous sendStatus call");
        return;
    }
    fixStatus(code);
}

void Connection::fixStatus(int code) {
    const std::string diagnostic = framer_.fixStatus(code, header_);
    if (!diagnostic.empty()) logMessage(diagnostic);
}

void Connection::writeFailed(Error e) {
    if (!writeError_) writeError_ = std::move(e);
    stream_.close();
}

asio::awaitable<Result<size_t>> Connection::writeBody(std::string_view bytes) {
    if (!framer_.statusFixed()) fixStatus(200);
    if (bytes.empty()) co_return size_t(0);
    if (Result<void> ok = framer_.accept(int64_t(bytes.size())); !ok) co_return ok.error();
    framer_.wrote(int64_t(bytes.size()));
    const size_t total = bytes.size();
    while (!bytes.empty() && !writeError_) {
        const size_t room = replyBufferSize - ex_.bufLen;
        if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(replyBufferSize);
        if (bytes.size() <= room) {
            std::memcpy(buf_.get() + ex_.bufLen, bytes.data(), bytes.size());
            ex_.bufLen += bytes.size();
            break;
        }
        if (ex_.bufLen == 0) {
            co_await passOn(bytes);
            break;
        }
        std::memcpy(buf_.get() + ex_.bufLen, bytes.data(), room);
        bytes.remove_prefix(room);
        ex_.bufLen = replyBufferSize;
        co_await passOnBuffered();
    }
    if (writeError_) co_return *writeError_;
    co_return total;
}

asio::awaitable<void> Connection::passOnBuffered() {
    if (ex_.bufLen == 0) co_return;
    const size_t n = std::exchange(ex_.bufLen, 0);
    co_await passOn({buf_.get(), n});
}

asio::awaitable<void> Connection::passOn(std::string_view piece) {
    if (!framer_.headProduced()) co_await produceHead(piece);
    if (writeError_ || !framer_.sendsBody()) co_return;
    framer_.beginPiece(out_, piece.size());
    if (out_.size() + piece.size() + 2 <= outputBufferSize) {
        out_ += piece;
    } else {
        co_await flush(piece);
    }
    framer_.endPiece(out_);
}

asio::awaitable<void> Connection::produceHead(std::string_view first) {
    if (framer_.beginHead(first, ex_.handlerDone, bodyFacts())) {
        const Drained drained = co_await drainBody(ReplyFramer::unreadBodyLimit + 1, INT64_MAX, false);
        framer_.bodyDrained(drained);
    }
    // One allocation for the head and the pieces that join it, rather than
    // one for each doubling.
    out_.reserve(outputBufferSize);
    const std::string diagnostic = framer_.writeHead(out_, http::currentHttpDate());
    if (!diagnostic.empty()) logMessage(diagnostic);
}

// Empties the output buffer onto the stream, followed by `extra`.
asio::awaitable<void> Connection::flush(std::string_view extra) {
    if (writeError_ || (out_.empty() && extra.empty())) co_return;
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(out_), asio::buffer(extra)};
    Result<void> done = co_await stream_.write(buffers);
    out_.clear();
    if (!done) writeFailed(std::move(done.error()));
}

asio::awaitable<Result<int64_t>> Connection::sendFile(const http::FileSource& file, int64_t offset, int64_t length) {
    if (!framer_.statusFixed()) fixStatus(200);
    if (length <= 0) co_return int64_t(0);
    if (!framer_.sendsRawFile() || !stream_.canSendFile()) {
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
    if (Result<void> ok = framer_.accept(length); !ok) co_return ok.error();
    co_await passOnBuffered();
    if (!framer_.headProduced()) co_await produceHead({});
    if (writeError_) co_return *writeError_;
    if (file.inMemory()) co_return co_await sendHeld(file.held(), offset, length);
    Result<int64_t> sent = co_await stream_.sendFile(out_, file, offset, length);
    out_.clear();
    if (!sent) {
        writeFailed(sent.error());
        co_return *writeError_;
    }
    // What counts is what went out: a file that shrank leaves the reply
    // short of its length, and such a reply never keeps its connection.
    framer_.wrote(*sent);
    co_return *sent;
}

// Bytes held in memory join the head in the output buffer, so that a small
// reply leaves in one write; a larger piece goes out gathered with it.
asio::awaitable<Result<int64_t>> Connection::sendHeld(std::string_view held, int64_t offset, int64_t length) {
    const std::string_view piece = held.substr(std::min(size_t(offset), held.size()), size_t(length));
    framer_.wrote(int64_t(piece.size()));
    co_await passOn(piece);
    if (writeError_) co_return *writeError_;
    co_return int64_t(piece.size());
}

asio::awaitable<void> Connection::finishReply() {
    ex_.handlerDone = true;
    if (!framer_.statusFixed()) fixStatus(200);
    co_await passOnBuffered();
    if (!framer_.headProduced()) co_await produceHead({});
    if (!writeError_) framer_.writeEnd(out_);
    co_await flush();
    if (!writeError_ && framer_.closeBody(bodyFacts())) {
        const Drained drained = co_await drainBody(ReplyFramer::unreadBodyLimit, INT64_MAX, false);
        framer_.bodyClosed(drained);
    }
}

asio::awaitable<void> Connection::optionsReply() {
    header_.set("Content-Length", "0");
    if (req_.contentLength == 0) co_return;
    // At most 4,096 bytes of payload are read; the framing of a chunked body
    // is bounded like any unread body's.
    const Drained drained = co_await drainBody(ReplyFramer::unreadBodyLimit + 1, optionsBodyLimit, true);
    if (drained == Drained::limitReached) header_.set("Connection", "close");
}

// Runs the handler; false when it failed by unwinding.
asio::awaitable<bool> Connection::runHandler() {
    const std::string_view expect = req_.header.get("Expect");
    if (http::hasToken(expect, "100-continue")) {
        ex_.watched = req_.atLeast(1, 1) && req_.contentLength != 0;
    } else if (!expect.empty()) {
        header_.set("Connection", "close");
        fixStatus(417);
        co_return true;
    }
    bool failed = false;
    try {
        if (req_.target == "*" && req_.method == "OPTIONS") co_await optionsReply();
        else co_await routes_.routeRequest(*this, req_);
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

// An idle connection keeps only its input buffer and small field maps.
void Connection::shrinkWhenIdle() {
    buf_.reset();
    std::string().swap(out_);
    for (http::HeaderMap* m : {&req_.header, &header_})
        if (m->footprint() > idleFieldsLimit) m->release();
    in_.shrinkTo(inputBufferSize);
}

asio::awaitable<void> Connection::serve() {
    for (;;) {
        const bool read = co_await readNextRequest();
        if (!read) co_return;
        req_.remoteAddr = peer_;
        startReply();
        const bool handled = co_await runHandler();
        if (!handled) {
            // What was passed on goes out; the reply buffer does not.
            co_await flush();
            co_return;
        }
        co_await finishReply();
        if (!framer_.keep(writeError_.has_value())) {
            if (framer_.lingers()) co_await lingerAndClose();
            co_return;
        }
        shrinkWhenIdle();
    }
}

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, const RouteTable& routes) {
    std::string peer = peerText(socket);
    Connection c(std::move(socket), std::move(peer), routes);
    co_await c.serve();
}

}  // namespace server
