/*
 * Reads one response head line by line. LineFinder yields whole lines within the head limit, the
 * first goes to readStatusLine, and later lines go to FieldReader until the blank line. A first
 * "100" head is dropped and reading restarts with a fresh byte count. At the end, finishHead
 * checks the fields, frameBody picks the body framing, and keepAlive is set. start must be called
 * before each response, since it resets the per-response state. fail and success both leave the
 * state `done`, so a reader is not reused without start.
 */
#include "client/response_reader.h"

#include <algorithm>

#include "http/lex.h"
#include "http/status.h"
#include "os/quote.h"

namespace client {

namespace {

// "HTTP/" and one digit each for the major and minor version.
bool parseVersion(std::string_view v, int& major, int& minor) {
    // Exactly eight characters: "HTTP/1.1" gives 1 and 1, while "HTTP/1.10" and "HTTP/2" are
    // refused.
    if (v.size() != 8 || !v.starts_with("HTTP/") || !isDigit(v[5]) || v[6] != '.' || !isDigit(v[7])) return false;
    major = v[5] - '0';
    minor = v[7] - '0';
    return true;
}

bool parseStatusCode(std::string_view code, int& status) {
    // Exactly three digits, so any value from 0 to 999 reads: "404" gives 404, while "99" and
    // "1000" are refused.
    if (code.size() != 3 || !std::all_of(code.begin(), code.end(), isDigit)) return false;
    status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    return true;
}

std::string quoted(std::string_view what, std::string_view value) {
    return std::string(what) + " " + quoteString(value);
}

bool isInterim(int status) { return status >= 100 && status <= 199; }

// A version below 1.0 never keeps its connection, 1.0 only when asked to.
bool asksToClose(const ResponseHead& head) {
    // Tokens from every "Connection" field count, and "close" wins over "keep-alive". HTTP/1.0
    // with "keep-alive" keeps the connection, HTTP/1.1 without the field keeps it, and 0.9 never
    // does.
    bool close = false;
    bool keep = false;
    for (const http::HeaderMap::Field f : head.header.fields()) {
        if (f.name != "Connection") continue;
        close = close || http::hasToken(f.value, "close");
        keep = keep || http::hasToken(f.value, "keep-alive");
    }
    if (close || head.major < 1) return true;
    return head.major == 1 && head.minor == 0 && !keep;
}

}  // namespace

// `limit_` survives; fields_ is reset later, by readStatusLine.
void ResponseReader::start(std::string_view method) {
    state_ = State::statusLine;
    failure_ = Failure::none;
    text_.clear();
    head_ = method == "HEAD";
    connect_ = method == "CONNECT";
    skipped100_ = false;
    headBytes_ = 0;
    lines_ = {};
}

// Setting the state to `done` ends the feed loop; a later feed returns `failed` without consuming
// anything.
ResponseReader::Status ResponseReader::fail(Failure why, std::string text) {
    failure_ = why;
    text_ = std::move(text);
    state_ = State::done;
    return Status::failed;
}

ResponseReader::Status ResponseReader::feed(std::string_view in, bool atEnd, ResponseHead& head, size_t& used) {
    used = 0;
    while (state_ != State::done) {
        const std::string_view rest = in.substr(used);
        // Only the bytes the limit still allows are searched for a line end,
        // so that where the input was split cannot change the outcome.
        const size_t allowance = limit_ - headBytes_;
        size_t taken = 0;
        const auto line = lines_.next(rest.substr(0, allowance), taken);
        if (!line) {
            // The whole allowance was at hand without a line end in it, so no later byte can bring
            // the head back under the limit.
            if (rest.size() >= allowance)
                return fail(Failure::tooLarge,
                            "http: server response head exceeds " + std::to_string(limit_) + " bytes");
            if (!atEnd) return Status::needMore;
            // "EOF" only when nothing of a response arrived; an end after a skipped 100 counts as
            // cut short.
            if (rest.empty() && headBytes_ == 0 && !skipped100_) return fail(Failure::noResponse, "EOF");
            return fail(Failure::cutShort, "unexpected EOF");
        }
        used += taken;
        headBytes_ += taken;
        if (state_ == State::statusLine) {
            const Status s = readStatusLine(*line, head);
            if (s != Status::needMore) return s;
        } else if (!line->empty()) {
            if (!fields_.add(*line, head.header))
                return fail(Failure::malformed, quoted("malformed HTTP header line", *line));
        } else if (head.status == 100 && !skipped100_) {
            skipped100_ = true;
            headBytes_ = 0;
            state_ = State::statusLine;
        } else {
            fields_.finish(head.header);
            return finishHead(head);
        }
    }
    // Reached only by a feed that comes after `done` or `failed`.
    return Status::failed;
}

// The protocol ends at the first blank; blanks before the code are
// skipped, and the reason phrase is all that follows the blank after it.
ResponseReader::Status ResponseReader::readStatusLine(std::string_view line, ResponseHead& head) {
    // "HTTP/1.1  404 Not Found" gives version "HTTP/1.1", the extra blank skipped, code "404" and
    // reason "Not Found". The code is checked before the version, so a line with both faulty
    // reports the code.
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return fail(Failure::malformed, quoted("malformed HTTP response", line));
    const std::string_view version = line.substr(0, blank);
    std::string_view rest = line.substr(blank + 1);
    // When `rest` is all blanks, find_first_not_of gives npos and min turns it into removing
    // everything.
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    const size_t afterCode = rest.find(' ');
    const std::string_view code = rest.substr(0, afterCode);
    if (!parseStatusCode(code, head.status))
        return fail(Failure::malformed, quoted("malformed HTTP status code", code));
    if (!parseVersion(version, head.major, head.minor))
        return fail(Failure::malformed, quoted("malformed HTTP version", version));
    // "HTTP/1.1 200" and "HTTP/1.1 200 " both give an empty reason.
    head.reason.assign(afterCode == std::string_view::npos ? std::string_view() : rest.substr(afterCode + 1));
    // Clearing here drops the fields of a skipped 100, which otherwise would stay in `head`.
    head.header.clear();
    fields_.start();
    state_ = State::fields;
    return Status::needMore;
}

ResponseReader::Status ResponseReader::finishHead(ResponseHead& head) {
    // Names and values are checked once, after all lines are in, and before any framing decision.
    switch (http::checkFields(head.header)) {
    case http::FieldFault::badName: return fail(Failure::malformed, "malformed HTTP header name");
    case http::FieldFault::badValue: return fail(Failure::malformed, "malformed HTTP header value");
    case http::FieldFault::none: break;
    }
    const Status s = frameBody(head);
    if (s != Status::done) return s;
    head.keepAlive = !isInterim(head.status) && head.bodyKind != http::BodyKind::untilClose && !asksToClose(head);
    state_ = State::done;
    return Status::done;
}

ResponseReader::Status ResponseReader::frameBody(ResponseHead& head) {
    http::HeaderMap& h = head.header;
    head.bodyKind = http::BodyKind::none;
    head.contentLength = 0;
    // The bytes after a 2xx answer to CONNECT belong to the tunnel, so that answer has no body.
    const bool tunnelOpened = connect_ && head.status / 100 == 2;
    if (!http::statusAllowsBody(head.status) || tunnelOpened) return Status::done;
    if (head_) {
        // Not framed, so not checked: the length says what a GET would get.
        if (!http::parseContentLength(http::trimSpace(h.get("Content-Length")), head.contentLength))
            head.contentLength = -1;
        return Status::done;
    }
    // "Transfer-Encoding" counts from HTTP/1.1 on; an HTTP/1.0 response is framed by
    // "Content-Length" alone.
    const bool codings = head.major > 1 || (head.major == 1 && head.minor >= 1);
    if (codings && h.has("Transfer-Encoding")) {
        const std::string_view value = h.get("Transfer-Encoding");
        const http::TransferCoding coding = http::readTransferEncoding(value);
        if (coding == http::TransferCoding::refused)
            return fail(Failure::malformed, quoted("unsupported Transfer-Encoding", value));
        if (coding == http::TransferCoding::chunked) {
            // Both framing fields are removed, so code reading the head sees neither for a chunked
            // body.
            h.remove("Transfer-Encoding");
            h.remove("Content-Length");
            head.bodyKind = http::BodyKind::chunked;
            head.contentLength = -1;
            return Status::done;
        }
    }
    std::string length;
    switch (http::mergeContentLength(h, length)) {
    case http::LengthField::conflicting:
        return fail(Failure::malformed, "conflicting Content-Length values in HTTP response");
    case http::LengthField::present:
        if (!http::parseContentLength(length, head.contentLength))
            return fail(Failure::malformed, quoted("malformed Content-Length", length));
        // A length of 0 leaves the kind `none`, which keeps ResponseBody's rule that a `length`
        // body is above 0.
        if (head.contentLength > 0) head.bodyKind = http::BodyKind::length;
        return Status::done;
    case http::LengthField::absent: break;
    }
    // With no framing field the body runs until the connection closes, which also rules out
    // keep-alive.
    head.bodyKind = http::BodyKind::untilClose;
    head.contentLength = -1;
    return Status::done;
}

}  // namespace client
