#include "server/connection.h"

#include <cxxabi.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <span>
#include <vector>

#include "http/date.h"
#include "http/status.h"
#include "log/log.h"
#include "mime/mime.h"
#include "os/system_message.h"
#include "os/quote.h"
#include "server/chunked.h"
#include "server/request_reader.h"

namespace server {

namespace {

using asio::ip::tcp;

constexpr auto awaitTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr int64_t readAllowance = 1048576 + 4096;
constexpr size_t inputBufferSize = 4096;
constexpr size_t replyBufferSize = 2048;
constexpr size_t outputBufferSize = 4096;
constexpr int64_t unreadBodyLimit = 262144;
constexpr size_t optionsBodyLimit = 4096;
constexpr size_t panicTraceLimit = 65536;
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
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + status;
}

// The "Date" value, formatted once per second per thread.
std::string_view currentDate() {
    thread_local int64_t second = -1;
    thread_local char text[http::httpDateSize];
    int64_t now = int64_t(std::time(nullptr));
    if (now != second) {
        second = now;
        http::formatHttpDate(now, text);
    }
    return {text, sizeof text};
}

std::string endpointText(const tcp::endpoint& ep) {
    asio::ip::address a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    std::string host = a.to_string();
    if (a.is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(ep.port());
}

// What the peer sees of a failing handler: the exception's type.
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

// Field values go out on one line: CR and LF inside become blanks, and
// white space at the ends goes.
void appendFieldValue(std::string& out, std::string_view v) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!v.empty() && space(v.front())) v.remove_prefix(1);
    while (!v.empty() && space(v.back())) v.remove_suffix(1);
    for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    appendFieldValue(out, value);
    out += "\r\n";
}

void appendDecimal(std::string& out, int64_t n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

class Connection final : public http::ReplyWriter {
public:
    Connection(tcp::socket socket, const RouteTable& routes)
        : socket_(std::move(socket)), routes_(routes), in_(inputBufferSize) {}

    asio::awaitable<void> serve();

    http::HeaderMap& replyHeader() override { return header_; }
    void sendStatus(int code) override;
    asio::awaitable<Result<size_t>> writeBody(std::string_view bytes) override;
    asio::awaitable<Result<int64_t>> sendFile(const http::FileSource& file, int64_t offset,
                                              int64_t length) override;

private:
    enum class Fill { ok, end, error };
    struct Body {
        BodyKind kind = BodyKind::none;
        int64_t remaining = 0;
        ChunkedDecoder chunks;
        bool ended = true;
        bool watched = false;  // announced "100-continue"
        bool continued = false;
    };

    asio::awaitable<Fill> fill(bool underAllowance);
    asio::awaitable<bool> readNextRequest();
    asio::awaitable<void> sendRawError();
    void startBody();
    asio::awaitable<bool> discardBody(size_t max, bool byHandler, size_t& got);

    void startReply();
    asio::awaitable<void> dispatchRequest();
    asio::awaitable<void> optionsReply();
    void fixStatus(int code);
    Result<size_t> refuseWrite(size_t n);
    asio::awaitable<void> passOn(std::string_view piece);
    asio::awaitable<void> writeReplyHead(std::string_view first);
    asio::awaitable<void> dealWithUnreadBody();
    void writeHead();
    asio::awaitable<void> finishReply();
    asio::awaitable<void> closeBody();
    bool keepConnection() const;
    asio::awaitable<void> sendOut(std::string_view extra = {}, int flags = 0);
    asio::awaitable<Result<int64_t>> sendFileBody(int fd, int64_t offset, int64_t length);
    asio::awaitable<void> closeAfterWait();
    Error writeError() const;

    tcp::socket socket_;
    const RouteTable& routes_;
    std::string peer_;

    std::vector<char> in_;
    size_t inPos_ = 0;
    size_t inEnd_ = 0;
    int64_t allowance_ = 0;
    RequestReader reader_;
    http::Request req_;
    Body body_;
    bool lastWasPost_ = false;

    // The reply.
    int status_ = 0;
    http::HeaderMap header_;  // the handler's, live
    http::HeaderMap sent_;    // as they stood when the status was fixed
    std::unique_ptr<char[]> buf_;  // the reply buffer, held only while a reply is written
    size_t bufLen_ = 0;
    int64_t declared_ = -1;
    int64_t written_ = 0;
    bool headDone_ = false;
    bool handlerDone_ = false;
    bool chunked_ = false;
    bool close_ = false;
    bool bodyLimitHit_ = false;
    bool givenUpEarly_ = false;
    bool addLength_ = false;
    bool addDate_ = false;
    std::string_view addType_;
    std::string_view addConnection_;

    std::string out_;
    bool writeFailed_ = false;
    std::error_code writeCode_;
};

asio::awaitable<Connection::Fill> Connection::fill(bool underAllowance) {
    if (inPos_ == inEnd_) inPos_ = inEnd_ = 0;
    if (inEnd_ == in_.size()) {
        if (inPos_ > 0) {
            std::memmove(in_.data(), in_.data() + inPos_, inEnd_ - inPos_);
            inEnd_ -= inPos_;
            inPos_ = 0;
        } else {
            in_.resize(in_.size() * 2);
        }
    }
    size_t room = in_.size() - inEnd_;
    if (underAllowance) {
        if (allowance_ <= 0) co_return Fill::end;
        room = size_t(std::min<int64_t>(int64_t(room), allowance_));
    }
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(in_.data() + inEnd_, room), awaitTuple);
    if (ec) co_return ec == asio::error::eof ? Fill::end : Fill::error;
    inEnd_ += n;
    if (underAllowance) allowance_ -= int64_t(n);
    co_return Fill::ok;
}

asio::awaitable<bool> Connection::readNextRequest() {
    reader_.start(lastWasPost_);
    allowance_ = readAllowance;
    bool atEnd = false;
    for (;;) {
        size_t used = 0;
        auto status = reader_.feed({in_.data() + inPos_, inEnd_ - inPos_}, atEnd, req_, used);
        inPos_ += used;
        if (status == RequestReader::Status::done) break;
        if (status == RequestReader::Status::failed) {
            co_await sendRawError();
            co_return false;
        }
        Fill f = co_await fill(true);
        if (f == Fill::error) co_return false;
        atEnd = f == Fill::end;
    }
    lastWasPost_ = req_.method == "POST";
    co_return true;
}

asio::awaitable<void> Connection::sendRawError() {
    using F = RequestReader::Failure;
    if (reader_.failure() == F::noRequest) co_return;
    if (reader_.failure() == F::syntax && reader_.failedInHead() && allowance_ <= 0) {
        co_await asio::async_write(socket_, asio::buffer(tooLargeReply), awaitTuple);
        co_await closeAfterWait();
        co_return;
    }
    std::string reply = badRequestReply(reader_.reason());
    co_await asio::async_write(socket_, asio::buffer(reply), awaitTuple);
}

void Connection::startBody() {
    body_.kind = reader_.bodyKind();
    body_.remaining = body_.kind == BodyKind::length ? req_.contentLength : 0;
    body_.chunks.reset();
    body_.ended = body_.kind == BodyKind::none;
    body_.watched = false;
    body_.continued = false;
}

// Reads and drops up to `max` body bytes; false when reading failed.
asio::awaitable<bool> Connection::discardBody(size_t max, bool byHandler, size_t& got) {
    got = 0;
    if (byHandler && body_.watched && !body_.continued && !body_.ended) {
        body_.continued = true;
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(continueReply), awaitTuple);
        if (ec) co_return false;
    }
    bool needMore = inPos_ == inEnd_;
    while (got < max && !body_.ended) {
        if (needMore) {
            Fill f = co_await fill(false);
            if (f == Fill::end && body_.kind == BodyKind::untilClose) body_.ended = true;
            if (f != Fill::ok) co_return body_.ended;
            needMore = false;
        }
        std::string_view avail(in_.data() + inPos_, inEnd_ - inPos_);
        size_t want = max - got;
        if (body_.kind == BodyKind::chunked) {
            size_t used = 0;
            std::string_view payload;
            auto s = body_.chunks.feed(avail, used, payload);
            if (s == ChunkedDecoder::Status::failed) co_return false;
            if (s == ChunkedDecoder::Status::done) body_.ended = true;
            if (s == ChunkedDecoder::Status::needMore) needMore = true;
            if (s == ChunkedDecoder::Status::data && payload.size() > want) {
                body_.chunks.giveBack(payload.size() - want);
                used -= payload.size() - want;
                payload = payload.substr(0, want);
            }
            inPos_ += used;
            if (s == ChunkedDecoder::Status::data) got += payload.size();
            continue;
        }
        if (avail.empty()) {
            needMore = true;
            continue;
        }
        size_t n = std::min(avail.size(), want);
        if (body_.kind == BodyKind::length) n = size_t(std::min<int64_t>(int64_t(n), body_.remaining));
        inPos_ += n;
        got += n;
        if (body_.kind == BodyKind::length && (body_.remaining -= int64_t(n)) == 0) body_.ended = true;
    }
    co_return true;
}

void Connection::startReply() {
    status_ = 0;
    header_.clear();
    sent_.clear();
    bufLen_ = 0;
    declared_ = -1;
    written_ = 0;
    headDone_ = handlerDone_ = chunked_ = close_ = false;
    bodyLimitHit_ = givenUpEarly_ = addLength_ = addDate_ = false;
    addType_ = addConnection_ = {};
}

void Connection::sendStatus(int code) {
    if (status_) {
        logMessage("http: superfluous sendStatus call");
        return;
    }
    fixStatus(code);
}

void Connection::fixStatus(int code) {
    status_ = code;
    sent_.clear();
    sent_ = header_;
    if (sent_.has("Content-Length")) {
        const std::string_view cl = sent_.get("Content-Length");
        int64_t n = 0;
        if (http::parseContentLength(cl, n)) {
            declared_ = n;
        } else {
            logMessage("http: invalid Content-Length of " + quoteString(cl));
            sent_.remove("Content-Length");
        }
    }
}

Error Connection::writeError() const {
    return failure("write tcp " + peer_ + ": " + systemMessage(writeCode_.value()));
}

Result<size_t> Connection::refuseWrite(size_t n) {
    if (!http::statusAllowsBody(status_))
        return failure("http: request method or response status code does not allow body");
    written_ += int64_t(n);
    if (declared_ >= 0 && written_ > declared_) return failure("http: wrote more than the declared Content-Length");
    return n;
}

asio::awaitable<Result<size_t>> Connection::writeBody(std::string_view bytes) {
    if (!status_) fixStatus(200);
    if (bytes.empty()) co_return size_t(0);
    Result<size_t> accepted = refuseWrite(bytes.size());
    if (!accepted) co_return accepted;
    const size_t total = bytes.size();
    while (!bytes.empty() && !writeFailed_) {
        size_t room = replyBufferSize - bufLen_;
        if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(replyBufferSize);
        if (bytes.size() <= room) {
            std::memcpy(buf_.get() + bufLen_, bytes.data(), bytes.size());
            bufLen_ += bytes.size();
            break;
        }
        if (bufLen_ == 0) {
            co_await passOn(bytes);
            break;
        }
        std::memcpy(buf_.get() + bufLen_, bytes.data(), room);
        bytes.remove_prefix(room);
        bufLen_ = 0;
        co_await passOn({buf_.get(), replyBufferSize});
    }
    if (writeFailed_) co_return writeError();
    co_return total;
}

asio::awaitable<void> Connection::passOn(std::string_view piece) {
    if (!headDone_) co_await writeReplyHead(piece);
    if (writeFailed_ || req_.method == "HEAD") co_return;
    if (chunked_) {
        char size[20];
        auto r = std::to_chars(size, size + sizeof size, piece.size(), 16);
        out_.append(size, r.ptr);
        out_ += "\r\n";
    }
    if (out_.size() + piece.size() + 2 <= outputBufferSize) {
        out_ += piece;
        if (chunked_) out_ += "\r\n";
        co_return;
    }
    co_await sendOut(piece);
    if (chunked_) out_ += "\r\n";
}

// Empties the output buffer onto the socket, followed by `extra`.
asio::awaitable<void> Connection::sendOut(std::string_view extra, int flags) {
    if (writeFailed_) co_return;
    if (out_.empty() && extra.empty()) co_return;
    if (flags && extra.empty()) {
        // Try it in one call with MSG_MORE, so that a file body sent next
        // shares the head's packet.
        ssize_t n = ::send(socket_.native_handle(), out_.data(), out_.size(), flags | MSG_NOSIGNAL);
        if (n > 0) out_.erase(0, size_t(n));
        if (out_.empty()) co_return;
    }
    std::array<asio::const_buffer, 2> bufs{asio::buffer(out_), asio::buffer(extra)};
    auto [ec, n] = co_await asio::async_write(socket_, bufs, awaitTuple);
    out_.clear();
    if (ec) {
        writeFailed_ = true;
        writeCode_ = ec;
        std::error_code ignored;
        socket_.close(ignored);
    }
}

asio::awaitable<void> Connection::writeReplyHead(std::string_view first) {
    headDone_ = true;
    http::HeaderMap& h = sent_;
    const bool isHead = req_.method == "HEAD";
    const bool bodyAllowed = http::statusAllowsBody(status_);
    const bool v10 = req_.major == 1 && req_.minor == 0;
    const std::string_view reqConnection = req_.header.get("Connection");

    if (handlerDone_ && !h.has("Trailer") && h.get("Transfer-Encoding").empty() && bodyAllowed &&
        h.get("Content-Length").empty() && (!isHead || !first.empty())) {
        declared_ = int64_t(first.size());
        addLength_ = true;
    }
    if (v10 && http::hasToken(reqConnection, "keep-alive") && (isHead || declared_ >= 0 || !bodyAllowed)) {
        if (!h.has("Connection")) addConnection_ = "keep-alive";
    } else if (v10 || http::hasToken(reqConnection, "close")) {
        close_ = true;
    }
    if (h.get("Connection") == "close") close_ = true;
    if (body_.watched && !body_.ended) close_ = true;
    co_await dealWithUnreadBody();

    if (!bodyAllowed) {
        h.remove("Content-Length");
        h.remove("Transfer-Encoding");
        if (status_ == 304) h.remove("Content-Type");
    } else if (!h.has("Content-Type") && h.get("Transfer-Encoding").empty()) {
        addType_ = mime::sniffContentType(first);
    }
    addDate_ = !h.has("Date");
    if (declared_ >= 0 && h.has("Transfer-Encoding") && h.get("Transfer-Encoding") != "identity") {
        logMessage("http: reply has both Transfer-Encoding " + quoteString(h.get("Transfer-Encoding")) +
                   " and Content-Length " + std::to_string(declared_) + "; the length is dropped");
        h.remove("Content-Length");
        addLength_ = false;
        declared_ = -1;
    }
    if (isHead || !bodyAllowed) {
    } else if (declared_ >= 0) {
        h.remove("Transfer-Encoding");
    } else if (!v10) {
        if (h.get("Transfer-Encoding") == "identity") {
            close_ = true;
        } else {
            chunked_ = true;
            if (h.get("Transfer-Encoding") == "chunked") h.remove("Transfer-Encoding");
        }
    } else {
        close_ = true;
        h.remove("Transfer-Encoding");
    }
    if (chunked_) h.remove("Content-Length");
    if (close_ && !http::hasToken(h.get("Connection"), "close")) {
        h.remove("Connection");
        addConnection_ = v10 ? std::string_view() : "close";
    }
    if (bodyLimitHit_) {
        h.remove("Connection");
        addConnection_ = "close";
    }
    writeHead();
}

asio::awaitable<void> Connection::dealWithUnreadBody() {
    if (req_.contentLength == 0 || close_ || body_.ended) co_return;
    bool tooBig = body_.kind == BodyKind::length && body_.remaining >= unreadBodyLimit;
    if (!tooBig) {
        size_t got = 0;
        if (!co_await discardBody(unreadBodyLimit + 1, false, got)) close_ = true;
        else tooBig = !body_.ended;
    }
    if (tooBig) {
        close_ = true;
        bodyLimitHit_ = true;
    }
}

void Connection::writeHead() {
    const http::HeaderMap& h = sent_;
    out_ += req_.atLeast(1, 1) ? "HTTP/1.1 " : "HTTP/1.0 ";
    std::string_view text = http::statusText(status_);
    if (text.empty()) {
        char line[48];
        int n = std::snprintf(line, sizeof line, "%03d status code %d", status_, status_);
        out_.append(line, size_t(n));
    } else {
        appendDecimal(out_, status_);
        out_ += ' ';
        out_ += text;
    }
    out_ += "\r\n";

    // Fields sorted by name; a name's values keep their order.
    std::array<http::HeaderMap::Field, 32> small;
    std::vector<http::HeaderMap::Field> large;
    std::span<http::HeaderMap::Field> order(small.data(), h.size());
    if (h.size() > small.size()) {
        large.resize(h.size());
        order = large;
    }
    std::copy(h.fields().begin(), h.fields().end(), order.begin());
    std::stable_sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.name < b.name; });
    for (const auto& f : order) appendField(out_, f.name, f.value);

    if (addDate_) appendField(out_, "Date", currentDate());
    if (addLength_) {
        out_ += "Content-Length: ";
        appendDecimal(out_, declared_);
        out_ += "\r\n";
    }
    if (!addType_.empty()) appendField(out_, "Content-Type", addType_);
    if (!addConnection_.empty()) appendField(out_, "Connection", addConnection_);
    if (chunked_) out_ += "Transfer-Encoding: chunked\r\n";
    out_ += "\r\n";
}

asio::awaitable<void> Connection::finishReply() {
    handlerDone_ = true;
    if (!status_) fixStatus(200);
    if (bufLen_ > 0) {
        size_t n = bufLen_;
        bufLen_ = 0;
        co_await passOn({buf_.get(), n});
    }
    if (!headDone_) co_await writeReplyHead({});
    if (chunked_ && !writeFailed_ && req_.method != "HEAD") out_ += "0\r\n\r\n";
    co_await sendOut();
    co_await closeBody();
}

asio::awaitable<void> Connection::closeBody() {
    if (body_.ended || writeFailed_) co_return;
    const std::string_view conn = req_.header.get("Connection");
    const bool askedClose = (req_.major == 1 && req_.minor == 0 && !http::hasToken(conn, "keep-alive")) ||
                            http::hasToken(conn, "close") || reader_.isPreface();
    if (body_.kind != BodyKind::chunked && askedClose) co_return;
    if (body_.kind == BodyKind::length && body_.remaining > unreadBodyLimit) {
        givenUpEarly_ = true;
        co_return;
    }
    size_t got = 0;
    bool ok = co_await discardBody(unreadBodyLimit, false, got);
    if (!ok) close_ = true;
    else if (got == size_t(unreadBodyLimit) && !body_.ended) givenUpEarly_ = true;
}

bool Connection::keepConnection() const {
    const bool complete = req_.method == "HEAD" || declared_ < 0 || !http::statusAllowsBody(status_) ||
                          written_ == declared_;
    return !close_ && complete && !writeFailed_ && !givenUpEarly_;
}

asio::awaitable<Result<int64_t>> Connection::sendFile(const http::FileSource& file, int64_t offset,
                                                      int64_t length) {
    if (!status_) fixStatus(200);
    if (length <= 0) co_return int64_t(0);
    if (req_.method == "HEAD" || declared_ < 0) {
        // No file transfer on the wire: read it and write it like any body.
        std::vector<char> block(size_t(std::min<int64_t>(length, 65536)));
        int64_t copied = 0;
        while (copied < length) {
            auto n = file.readAt(offset + copied, {block.data(), size_t(std::min<int64_t>(length - copied, int64_t(block.size())))});
            if (!n || *n == 0) break;
            Result<size_t> w = co_await writeBody({block.data(), *n});
            if (!w) co_return w.error();
            copied += int64_t(*n);
        }
        co_return copied;
    }
    Result<size_t> accepted = refuseWrite(size_t(length));
    if (!accepted) co_return accepted.error();
    if (bufLen_ > 0) {
        size_t n = bufLen_;
        bufLen_ = 0;
        co_await passOn({buf_.get(), n});
    }
    if (!headDone_) co_await writeReplyHead({});
    co_await sendOut({}, MSG_MORE);
    if (writeFailed_) co_return writeError();
    co_return co_await sendFileBody(file.descriptor(), offset, length);
}

asio::awaitable<Result<int64_t>> Connection::sendFileBody(int fd, int64_t offset, int64_t length) {
    int64_t sent = 0;
    off_t at = off_t(offset);
    while (sent < length) {
        ssize_t n = ::sendfile(socket_.native_handle(), fd, &at,
                               size_t(std::min<int64_t>(length - sent, int64_t(1) << 30)));
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n == 0) break;  // the file ended early
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, awaitTuple);
            if (!ec) continue;
            writeCode_ = ec;
        } else {
            writeCode_ = std::error_code(errno, std::system_category());
        }
        writeFailed_ = true;
        co_return writeError();
    }
    co_return sent;
}

asio::awaitable<void> Connection::optionsReply() {
    header_.set("Content-Length", "0");
    if (req_.contentLength == 0) co_return;
    size_t got = 0;
    co_await discardBody(optionsBodyLimit + 1, true, got);
    if (got > optionsBodyLimit) header_.set("Connection", "close");
}

asio::awaitable<void> Connection::dispatchRequest() {
    if (req_.target == "*" && req_.method == "OPTIONS") co_await optionsReply();
    else co_await routes_.routeRequest(*this, req_);
}

asio::awaitable<void> Connection::closeAfterWait() {
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer timer(socket_.get_executor(), closeWait);
    co_await timer.async_wait(awaitTuple);
}

asio::awaitable<void> Connection::serve() {
    std::error_code ec;
    tcp::endpoint remote = socket_.remote_endpoint(ec);
    peer_ = ec ? std::string("unknown") : endpointText(remote);
    req_.remoteAddr = peer_;
    socket_.native_non_blocking(true, ec);
    for (;;) {
        if (!co_await readNextRequest()) co_return;
        req_.remoteAddr = peer_;
        startBody();
        startReply();
        if (reader_.isPreface()) close_ = true;

        const std::string_view expect = req_.header.get("Expect");
        bool handlerFailed = false;
        if (http::hasToken(expect, "100-continue")) {
            body_.watched = req_.atLeast(1, 1) && req_.contentLength != 0;
        } else if (!expect.empty()) {
            header_.set("Connection", "close");
            fixStatus(417);
        }
        if (!status_) {
            try {
                co_await dispatchRequest();
            } catch (...) {
                handlerFailed = true;
                std::string what = "unknown failure";
                try {
                    throw;
                } catch (const std::exception& e) {
                    what = e.what();
                } catch (...) {
                }
                logMessage("http: panic serving " + peer_ + ": " + what + "\n" + currentExceptionTrace());
            }
        }
        if (handlerFailed) {
            co_await sendOut();
            co_return;
        }
        co_await finishReply();
        if (!keepConnection()) {
            if (bodyLimitHit_ || givenUpEarly_) co_await closeAfterWait();
            co_return;
        }
        // An idle connection keeps only its input buffer.
        buf_.reset();
        std::string().swap(out_);
        if (in_.size() > inputBufferSize && inEnd_ - inPos_ <= inputBufferSize) {
            std::memmove(in_.data(), in_.data() + inPos_, inEnd_ - inPos_);
            inEnd_ -= inPos_;
            inPos_ = 0;
            in_.resize(inputBufferSize);
            in_.shrink_to_fit();
        }
    }
}

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, const RouteTable& routes) {
    Connection c(std::move(socket), routes);
    co_await c.serve();
}

}  // namespace server
