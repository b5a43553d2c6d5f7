/*
 * Turns buffered bytes into one request head. feed takes whole lines through lines_, parses the
 * request line, and gathers fields through fields_; at the empty line finishHead runs frameBody
 * and then checkAccepted. Every failure goes through fail, which records its kind and reason and
 * leaves the reader in State::done. On success the body kind tells the connection how to read the
 * body, and start must run before each request.
 */
#include "server/request_reader.h"

#include <algorithm>
#include <charconv>

#include "http/headers.h"
#include "http/lex.h"
#include "http/target.h"

namespace server {

namespace {

// A whole decimal number from 0 to 1,000,000.
bool parseVersionNumber(std::string_view s, int& out) {
    // Seven characters allow up to 1000000, and a minus sign, which from_chars would accept, is
    // refused explicitly; "HTTP/2.0" yields 2 and 0.
    if (s.empty() || s.size() > 7) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size() && s[0] != '-' && out <= 1000000;
}

bool parseVersion(std::string_view v, int& major, int& minor) {
    if (v == "HTTP/1.1") {
        major = 1;
        minor = 1;
        return true;
    }
    if (v == "HTTP/1.0") {
        major = 1;
        minor = 0;
        return true;
    }
    if (!v.starts_with("HTTP/")) return false;
    v.remove_prefix(5);
    size_t dot = v.find('.');
    if (dot == std::string_view::npos) return false;
    return parseVersionNumber(v.substr(0, dot), major) && parseVersionNumber(v.substr(dot + 1), minor);
}

bool isHostByte(unsigned char c) {
    if (isAlpha(char(c)) || isDigit(char(c))) return true;
    // Beyond letters and digits, the brackets and colon admit IPv6 literals and ports such as
    // "[::1]:8080".
    return std::string_view("!$%&'()*+,-.:;=[]_~").find(char(c)) != std::string_view::npos;
}

}  // namespace

void RequestReader::start(bool afterPost) {
    state_ = afterPost ? State::skipCRLF : State::requestLine;
    failure_ = Failure::none;
    reason_ = {};
    failedInHead_ = true;
    sawByte_ = false;
    preface_ = false;
    bodyKind_ = BodyKind::none;
    lines_ = {};
}

RequestReader::Status RequestReader::fail(Failure f, std::string_view reason) {
    failure_ = f;
    reason_ = reason;
    state_ = State::done;
    return Status::failed;
}

RequestReader::Status RequestReader::feed(std::string_view in, bool atEnd, http::Request& req, size_t& used) {
    used = 0;
    if (state_ == State::skipCRLF) {
        // The skip waits for four bytes or the end of input, so CR/LF bytes split across reads are
        // skipped together; only leading CR and LF bytes are taken.
        if (in.size() < 4 && !atEnd) return Status::needMore;
        size_t n = 0;
        while (n < std::min<size_t>(4, in.size()) && (in[n] == '\r' || in[n] == '\n')) ++n;
        used = n;
        state_ = State::requestLine;
    }
    while (state_ != State::done) {
        const std::string_view rest = in.substr(used);
        // sawByte_ tells input that ends inside a request (a syntax failure) from input that ends
        // before any byte of one (noRequest).
        if (!rest.empty()) sawByte_ = true;
        size_t taken = 0;
        const auto line = lines_.next(rest, taken);
        if (!line) {
            if (!atEnd) return Status::needMore;
            return fail(sawByte_ ? Failure::syntax : Failure::noRequest);
        }
        used += taken;
        if (state_ == State::requestLine) {
            if (!parseRequestLine(*line, req)) return fail(Failure::syntax);
            fields_.start();
            state_ = State::fields;
        } else if (line->empty()) {
            fields_.finish(req.header);
            return finishHead(req);
        } else if (!fields_.add(*line, req.header)) {
            return fail(Failure::syntax);
        }
    }
    return Status::failed;
}

bool RequestReader::parseRequestLine(std::string_view line, http::Request& req) {
    // The line splits at its first two spaces, so a target containing a space fails: "GET /a b
    // HTTP/1.1" leaves "b HTTP/1.1" as the version.
    const size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return false;
    const size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return false;
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (!http::isToken(method)) return false;
    if (!parseVersion(version, req.major, req.minor)) return false;
    auto url = http::parseRequestTarget(method, target);
    if (!url) return false;
    req.method.assign(method);
    req.target.assign(target);
    req.url = std::move(*url);
    // The fields of req are reset only once the whole line has parsed.
    req.header.clear();
    req.host.clear();
    req.contentLength = 0;
    return true;
}

RequestReader::Status RequestReader::finishHead(http::Request& req) {
    http::HeaderMap& h = req.header;
    if (h.get("Pragma") == "no-cache" && !h.has("Cache-Control")) h.add("Cache-Control", "no-cache");
    // An absolute-form target supplies the host; otherwise the Host field does, before
    // checkAccepted removes it.
    req.host = req.url.absolute() ? req.url.host : std::string(h.get("Host"));
    if (!frameBody(req)) return fail(Failure::syntax);
    // Failures after this point are no longer head failures, so a spent read allowance does not
    // turn them into 431.
    failedInHead_ = false;
    return checkAccepted(req);
}

bool RequestReader::frameBody(http::Request& req) {
    http::HeaderMap& h = req.header;
    bool chunked = false;
    // HTTP/1.0 requests ignore Transfer-Encoding; on 1.1, chunked coding overrides any
    // Content-Length, which is dropped.
    if (!req.atLeast(1, 1)) {
        h.remove("Transfer-Encoding");
    } else if (h.has("Transfer-Encoding")) {
        const http::TransferCoding coding = http::readTransferEncoding(h.get("Transfer-Encoding"));
        if (coding == http::TransferCoding::refused) return false;
        chunked = coding == http::TransferCoding::chunked;
        h.remove("Transfer-Encoding");
        if (chunked) h.remove("Content-Length");
    }

    std::string length;
    const http::LengthField lengthField = http::mergeContentLength(h, length);
    if (lengthField == http::LengthField::conflicting) return false;
    const bool hasLength = lengthField == http::LengthField::present;

    if (h.has("Trailer")) {
        std::string_view list = h.get("Trailer");
        // Each comma-separated name in Trailer needs a chunked body and may not be a framing
        // field; empty entries, as in "a,,b", are skipped.
        while (!list.empty()) {
            size_t comma = list.find(',');
            std::string name = http::canonicalHeaderKey(http::trimSpace(list.substr(0, comma)));
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            if (name.empty()) continue;
            if (!chunked || name == "Content-Length" || name == "Trailer" || name == "Transfer-Encoding") return false;
        }
        h.remove("Trailer");
    }

    if (req.method == "HEAD") {
        // A HEAD request may declare a zero length but never a body.
        if (hasLength && length != "0") return false;
        bodyKind_ = BodyKind::none;
        req.contentLength = 0;
        return true;
    }
    if (chunked) {
        bodyKind_ = BodyKind::chunked;
        req.contentLength = -1;
        return true;
    }
    if (hasLength) {
        int64_t n = 0;
        if (!http::parseContentLength(length, n)) return false;
        // A length of 0 leaves nothing to read; without a length or chunked coding, the kind stays
        // none as set by start.
        bodyKind_ = n > 0 ? BodyKind::length : BodyKind::none;
        req.contentLength = n;
    }
    return true;
}

RequestReader::Status RequestReader::checkAccepted(http::Request& req) {
    const bool connect = req.method == "CONNECT";
    // The only accepted version other than 1.x is the HTTP/2 preface "PRI * HTTP/2.0", whose
    // following bytes are read as a body until close.
    if (req.major != 1) {
        if (req.method != "PRI" || req.target != "*" || req.major != 2 || req.minor != 0)
            return fail(Failure::rejected, "unsupported protocol version");
        preface_ = true;
        bodyKind_ = BodyKind::untilClose;
        req.contentLength = -1;
    }
    size_t hosts = req.header.count("Host");
    // HTTP/1.1 requires a Host field except for the preface and CONNECT; HTTP/1.0 may omit it, and
    // no version may repeat it.
    if (hosts == 0 && req.atLeast(1, 1) && !preface_ && !connect)
        return fail(Failure::rejected, "missing required Host header");
    if (hosts > 1) return fail(Failure::rejected, "too many Host headers");
    std::string_view host = req.header.get("Host");
    if (!std::all_of(host.begin(), host.end(), [](unsigned char c) { return isHostByte(c); }))
        return fail(Failure::rejected, "malformed Host header");
    switch (http::checkFields(req.header)) {
    case http::FieldFault::badName: return fail(Failure::rejected, "invalid header name");
    case http::FieldFault::badValue: return fail(Failure::rejected, "invalid header value");
    case http::FieldFault::none: break;
    }
    // The host lives on in req.host, not among the fields.
    req.header.remove("Host");
    state_ = State::done;
    return Status::done;
}

}  // namespace server
