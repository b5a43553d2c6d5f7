/*
 * Frames one reply without I/O through a fixed order of calls. start resets the state, and
 * fixStatus takes the handler's status and fields. accept and wrote count body bytes, beginHead
 * and bodyDrained settle the length and whether to close, and writeHead emits the head.
 * beginPiece, endPiece and writeEnd frame the body. Afterwards closeBody, bodyClosed and keep
 * decide whether the connection survives. declared_ carries the length from fixStatus or beginHead
 * into writeHead and keep, and close_ collects every reason to close along the way.
 */
#include "server/reply_framer.h"

#include <charconv>
#include <cstdio>

#include "http/field_writer.h"
#include "http/status.h"
#include "mime/mime.h"
#include "os/quote.h"

namespace server {

namespace {

void appendDecimal(std::string& out, int64_t n) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

void appendStatusLine(std::string& out, bool http11, int status) {
    out += http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    const std::string_view text = http::statusText(status);
    if (text.empty()) {
        char line[48];
        const int n = std::snprintf(line, sizeof line, "%03d status code %d", status, status);
        out.append(line, size_t(n));
    } else {
        appendDecimal(out, status);
        out += ' ';
        out += text;
    }
    out += "\r\n";
}

}  // namespace

void ReplyFramer::start(const http::Request& req, bool closeAfter) {
    // The fields map is moved out, cleared and moved back around the reset of every other member,
    // so the next reply reuses its storage while all flags and counters return to their defaults.
    http::HeaderMap fields = std::move(fields_);
    fields.clear();
    *this = ReplyFramer();
    fields_ = std::move(fields);
    method_ = req.method;
    major_ = req.major;
    minor_ = req.minor;
    requestConnection_ = req.header.get("Connection");
    close_ = closeAfter;
}

std::string ReplyFramer::fixStatus(int code, const http::HeaderMap& fields) {
    status_ = code;
    fields_ = fields;
    // A Content-Length the handler set becomes declared_, which accept checks writes against; an
    // unparsable one is removed and reported, so the head never carries it.
    if (!fields_.has("Content-Length")) return {};
    const std::string_view value = fields_.get("Content-Length");
    int64_t n = 0;
    if (http::parseContentLength(value, n)) {
        declared_ = n;
        return {};
    }
    std::string diagnostic = "http: invalid Content-Length of " + quoteString(value);
    fields_.remove("Content-Length");
    return diagnostic;
}

Result<void> ReplyFramer::accept(int64_t n) {
    if (!http::statusAllowsBody(status_))
        return failure("http: request method or response status code does not allow body");
    // Refused bytes are still counted, so keep sees written_ differ from declared_: with 10
    // declared and 8 written, n of 5 fails and leaves written_ at 13.
    if (declared_ >= 0 && written_ + n > declared_) {
        written_ += n;
        return failure("http: wrote more than the declared Content-Length");
    }
    return {};
}

bool ReplyFramer::beginHead(std::string_view first, bool handlerReturned, const BodyFacts& body) {
    headDone_ = true;
    first_ = first;
    const http::HeaderMap& h = fields_;
    const bool isHead = method_ == "HEAD";
    const bool bodyAllowed = http::statusAllowsBody(status_);
    const bool v10 = major_ == 1 && minor_ == 0;

    // A handler that returned with its whole body in the first piece gets a computed length, so
    // having written "hello" it gets Content-Length: 5; a HEAD reply with nothing written gets
    // none.
    if (handlerReturned && !h.has("Trailer") && h.get("Transfer-Encoding").empty() && bodyAllowed &&
        h.get("Content-Length").empty() && (!isHead || !first.empty())) {
        declared_ = int64_t(first.size());
        addLength_ = true;
    }
    // An HTTP/1.0 client asking for keep-alive keeps the connection only when the reply's end can
    // be found without closing (HEAD, a known length or no body); any other 1.0 request, or one
    // saying close, closes.
    if (v10 && http::hasToken(requestConnection_, "keep-alive") && (isHead || declared_ >= 0 || !bodyAllowed)) {
        if (!h.has("Connection")) addConnection_ = "keep-alive";
    } else if (v10 || http::hasToken(requestConnection_, "close")) {
        close_ = true;
    }
    if (h.get("Connection") == "close") close_ = true;
    if (body.watchedUnread) close_ = true;

    // The request body left unread: a body too big to drain costs the
    // connection; a smaller one is drained so that the connection can be kept.
    if (body.declared == 0 || close_ || body.ended) return false;
    // A known-length body with 262144 or more bytes still to come is not drained at all and counts
    // as the limit reached.
    if (body.kind == http::BodyKind::length && body.remaining >= unreadBodyLimit) {
        bodyDrained(Drained::limitReached);
        return false;
    }
    return true;
}

void ReplyFramer::bodyDrained(Drained result) {
    if (result == Drained::complete) return;
    close_ = true;
    if (result == Drained::limitReached) bodyLimitHit_ = true;
}

std::string ReplyFramer::writeHead(std::string& out, std::string_view date) {
    http::HeaderMap& h = fields_;
    const bool isHead = method_ == "HEAD";
    const bool bodyAllowed = http::statusAllowsBody(status_);
    const bool v10 = major_ == 1 && minor_ == 0;
    std::string diagnostic;

    std::string_view addType;
    if (!bodyAllowed) {
        h.remove("Content-Length");
        h.remove("Transfer-Encoding");
        if (status_ == 304) h.remove("Content-Type");
    } else if (!h.has("Content-Type") && h.get("Transfer-Encoding").empty()) {
        addType = mime::sniffContentType(first_);
    }
    const bool addDate = !h.has("Date");
    if (declared_ >= 0 && h.has("Transfer-Encoding") && h.get("Transfer-Encoding") != "identity") {
        diagnostic = "http: reply has both Transfer-Encoding " + quoteString(h.get("Transfer-Encoding")) +
                     " and Content-Length " + std::to_string(declared_) + "; the length is dropped";
        h.remove("Content-Length");
        addLength_ = false;
        declared_ = -1;
    }
    // HEAD and bodiless replies keep their framing, a known length drops any transfer coding, and
    // an HTTP/1.1 reply of unknown length is chunked. If identity was asked for, the body instead
    // ends when the connection closes, as on HTTP/1.0.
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
    // A closing reply replaces any other Connection value with "close", except on HTTP/1.0, where
    // closing is the default and no field is added.
    if (close_ && !http::hasToken(h.get("Connection"), "close")) {
        h.remove("Connection");
        addConnection_ = v10 ? std::string_view() : "close";
    }
    if (bodyLimitHit_) {
        h.remove("Connection");
        addConnection_ = "close";
    }

    appendStatusLine(out, major_ > 1 || (major_ == 1 && minor_ >= 1), status_);
    http::appendSortedFields(out, h);
    if (addDate) http::appendField(out, "Date", date);
    if (addLength_) {
        out += "Content-Length: ";
        appendDecimal(out, declared_);
        out += "\r\n";
    }
    if (!addType.empty()) http::appendField(out, "Content-Type", addType);
    if (!addConnection_.empty()) http::appendField(out, "Connection", addConnection_);
    if (chunked_) out += "Transfer-Encoding: chunked\r\n";
    out += "\r\n";
    first_ = {};
    return diagnostic;
}

// Each chunked piece is preceded by its size in hex and CRLF, so 300 bytes give "12c\r\n".
void ReplyFramer::beginPiece(std::string& out, size_t n) const {
    if (!chunked_) return;
    char size[20];
    const auto r = std::to_chars(size, size + sizeof size, n, 16);
    out.append(size, r.ptr);
    out += "\r\n";
}

void ReplyFramer::endPiece(std::string& out) const {
    if (chunked_) out += "\r\n";
}

void ReplyFramer::writeEnd(std::string& out) const {
    if (chunked_ && sendsBody()) out += "0\r\n\r\n";
}

bool ReplyFramer::closeBody(const BodyFacts& body) {
    // A request that asked to close (HTTP/1.0 without keep-alive, a close token, or a body read
    // until close) keeps its body unread unless it is chunked; a known length above the limit is
    // given up, which refuses keep.
    if (body.ended) return false;
    // A request that asked to close gets no more of its body read, unless
    // the body's end can be found in its chunked coding.
    const bool v10 = major_ == 1 && minor_ == 0;
    const bool askedClose = (v10 && !http::hasToken(requestConnection_, "keep-alive")) ||
                            http::hasToken(requestConnection_, "close") || body.kind == http::BodyKind::untilClose;
    if (body.kind != http::BodyKind::chunked && askedClose) return false;
    if (body.kind == http::BodyKind::length && body.remaining > unreadBodyLimit) {
        givenUpEarly_ = true;
        return false;
    }
    return true;
}

void ReplyFramer::bodyClosed(Drained result) {
    if (result == Drained::failed) close_ = true;
    if (result == Drained::limitReached) givenUpEarly_ = true;
}

bool ReplyFramer::keep(bool writeFailed) const {
    // A reply is complete when its length needed no meeting or was met exactly: HEAD, an unknown
    // length, a bodiless status, or written_ equal to declared_.
    const bool complete =
        method_ == "HEAD" || declared_ < 0 || !http::statusAllowsBody(status_) || written_ == declared_;
    return !close_ && complete && !writeFailed && !givenUpEarly_;
}

}  // namespace server
