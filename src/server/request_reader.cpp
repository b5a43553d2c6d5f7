#include "server/request_reader.h"

#include <algorithm>
#include <charconv>

#include "http/headers.h"
#include "http/lex.h"
#include "http/target.h"

namespace server {

namespace {

using http::isBlank;
using http::trimBlanks;
using http::trimSpace;

// A whole decimal number from 0 to 1,000,000.
bool parseVersionNumber(std::string_view s, int& out) {
    if (s.empty() || s.size() > 7) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size() && s[0] != '-' && out <= 1000000;
}

bool parseVersion(std::string_view v, int& major, int& minor) {
    if (v == "HTTP/1.1") { major = 1; minor = 1; return true; }
    if (v == "HTTP/1.0") { major = 1; minor = 0; return true; }
    if (!v.starts_with("HTTP/")) return false;
    v.remove_prefix(5);
    size_t dot = v.find('.');
    if (dot == std::string_view::npos) return false;
    return parseVersionNumber(v.substr(0, dot), major) && parseVersionNumber(v.substr(dot + 1), minor);
}

bool isHostByte(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!$%&'()*+,-.:;=[]_~").find(char(c)) != std::string_view::npos;
}

bool isValidFieldValue(std::string_view v) {
    return std::none_of(v.begin(), v.end(), [](unsigned char c) {
        return (c < 0x20 && c != '\t') || c == 0x7f;
    });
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
    pending_ = false;
}

RequestReader::Status RequestReader::fail(Failure f, std::string_view reason) {
    failure_ = f;
    reason_ = reason;
    state_ = State::done;
    return Status::failed;
}

RequestReader::Status RequestReader::feed(std::string_view in, bool atEnd, http::Request& req,
                                          size_t& used) {
    used = 0;
    if (state_ == State::skipCRLF) {
        if (in.size() < 4 && !atEnd) return Status::needMore;
        size_t n = 0;
        while (n < std::min<size_t>(4, in.size()) && (in[n] == '\r' || in[n] == '\n')) ++n;
        used = n;
        state_ = State::requestLine;
    }
    while (state_ != State::done) {
        std::string_view rest = in.substr(used);
        if (!rest.empty()) sawByte_ = true;
        size_t lf = rest.find('\n');
        if (lf == std::string_view::npos) {
            if (!atEnd) return Status::needMore;
            return fail(sawByte_ ? Failure::syntax : Failure::noRequest);
        }
        std::string_view line = rest.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        used += lf + 1;
        if (state_ == State::requestLine) {
            if (!parseRequestLine(line, req)) return fail(Failure::syntax);
            state_ = State::fields;
        } else if (line.empty()) {
            flushPending(req);
            return finishHead(req);
        } else if (!addFieldLine(line, req)) {
            return fail(Failure::syntax);
        }
    }
    return Status::failed;
}

bool RequestReader::parseRequestLine(std::string_view line, http::Request& req) {
    size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return false;
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return false;
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (!http::isToken(method)) return false;
    if (!parseVersion(version, req.major, req.minor)) return false;
    auto url = http::parseRequestTarget(method, target);
    if (!url) return false;
    req.method.assign(method);
    req.target.assign(target);
    req.url = std::move(*url);
    req.header.clear();
    req.host.clear();
    req.contentLength = 0;
    return true;
}

bool RequestReader::addFieldLine(std::string_view raw, http::Request& req) {
    std::string_view line = trimBlanks(raw);
    if (pending_ && isBlank(raw.front())) {
        pendingValue_ += ' ';
        pendingValue_ += line;
        return true;
    }
    flushPending(req);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
    if (name.empty()) return true;
    pendingName_.assign(name);
    http::canonicalizeHeaderKey(pendingName_);
    pendingValue_.assign(value);
    pending_ = true;
    return true;
}

void RequestReader::flushPending(http::Request& req) {
    if (!pending_) return;
    req.header.add(pendingName_, pendingValue_);
    pending_ = false;
}

RequestReader::Status RequestReader::finishHead(http::Request& req) {
    http::HeaderMap& h = req.header;
    if (h.get("Pragma") == "no-cache" && !h.has("Cache-Control")) h.add("Cache-Control", "no-cache");
    req.host = req.url.absolute() ? req.url.host : std::string(h.get("Host"));
    if (!frameBody(req)) return fail(Failure::syntax);
    failedInHead_ = false;
    return checkAccepted(req);
}

bool RequestReader::frameBody(http::Request& req) {
    http::HeaderMap& h = req.header;
    bool chunked = false;
    if (!req.atLeast(1, 1)) {
        h.remove("Transfer-Encoding");
    } else if (h.has("Transfer-Encoding")) {
        std::string_view list = h.get("Transfer-Encoding");
        int chunks = 0;
        while (!list.empty()) {
            size_t comma = list.find(',');
            std::string part = http::asciiLower(trimSpace(list.substr(0, comma)));
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            if (part == "identity") break;
            if (part != "chunked") return false;
            ++chunks;
        }
        if (chunks > 1) return false;
        chunked = chunks == 1;
        h.remove("Transfer-Encoding");
        if (chunked) h.remove("Content-Length");
    }

    std::string length;
    size_t lengths = 0;
    for (const auto& f : h.fields()) {
        if (f.name != "Content-Length") continue;
        std::string_view v = trimSpace(f.value);
        if (lengths++ > 0 && v != length) return false;
        length.assign(v);
    }
    if (lengths > 1) h.set("Content-Length", length);

    if (h.has("Trailer")) {
        std::string_view list = h.get("Trailer");
        while (!list.empty()) {
            size_t comma = list.find(',');
            std::string name = http::canonicalHeaderKey(trimSpace(list.substr(0, comma)));
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            if (name.empty()) continue;
            if (!chunked || name == "Content-Length" || name == "Trailer" || name == "Transfer-Encoding")
                return false;
        }
        h.remove("Trailer");
    }

    if (req.method == "HEAD") {
        if (lengths > 0 && length != "0") return false;
        bodyKind_ = BodyKind::none;
        req.contentLength = 0;
        return true;
    }
    if (chunked) {
        bodyKind_ = BodyKind::chunked;
        req.contentLength = -1;
        return true;
    }
    if (lengths > 0) {
        int64_t n = 0;
        if (!http::parseContentLength(length, n)) return false;
        bodyKind_ = n > 0 ? BodyKind::length : BodyKind::none;
        req.contentLength = n;
    }
    return true;
}

RequestReader::Status RequestReader::checkAccepted(http::Request& req) {
    const bool connect = req.method == "CONNECT";
    if (req.major != 1) {
        if (req.method != "PRI" || req.target != "*" || req.major != 2 || req.minor != 0)
            return fail(Failure::rejected, "unsupported protocol version");
        preface_ = true;
        bodyKind_ = BodyKind::untilClose;
        req.contentLength = -1;
    }
    size_t hosts = req.header.count("Host");
    if (hosts == 0 && req.atLeast(1, 1) && !preface_ && !connect)
        return fail(Failure::rejected, "missing required Host header");
    if (hosts > 1) return fail(Failure::rejected, "too many Host headers");
    std::string_view host = req.header.get("Host");
    if (!std::all_of(host.begin(), host.end(), [](unsigned char c) { return isHostByte(c); }))
        return fail(Failure::rejected, "malformed Host header");
    for (const auto& f : req.header.fields()) {
        if (!http::isToken(f.name)) return fail(Failure::rejected, "invalid header name");
        if (!isValidFieldValue(f.value)) return fail(Failure::rejected, "invalid header value");
    }
    req.header.remove("Host");
    state_ = State::done;
    return Status::done;
}

}  // namespace server
