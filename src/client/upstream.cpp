/*
 * Carries out a GET of the upstream client. get() parses the URL and sends each request through
 * sendOne(), which adds Basic credentials from the URL, checks the URL and puts it into failure
 * texts. It follows redirects with fresh requests and builds a Response from the final answer.
 * Response::readAll() then reads the body, gunzipping when the answer asks for it, and charges the
 * buffer's capacity to the client's body budget.
 */
#include "client/upstream.h"

#include <algorithm>

#include "base/ascii.h"
#include "client/request_head.h"
#include "client/run_on.h"
#include "os/quote.h"

namespace client {

namespace {

// Bounds the requests in one chain, the first included. When the tenth answer is still a redirect,
// get() fails after dropping that answer's body.
constexpr int maxRequests = 10;
// A redirect body is read only while it stays within this many bytes; a longer or larger declared
// one is abandoned.
constexpr size_t redirectBodyDrain = 2048;
// A declared length is reserved up front, up to this bound, so that a body
// within it is never copied as it grows; a lying Content-Length takes no
// more than this.
constexpr int64_t reserveLimit = int64_t(1) << 20;

// The port is written only when the URL gave one; no default is filled in.
std::string hostOf(const Url& u) { return u.port.empty() ? u.host : u.host + ":" + u.port; }

// Keeps the cause's kind and puts "Get", the URL and the cause into the text.
Error withUrl(const Url& u, const Error& cause) {
    Error e = cause;
    e.text = "Get " + urlText(u) + ": " + cause.text;
    return e;
}

// Runs on every request of the chain, redirect targets included, since a Location can name any
// scheme.
Result<void> checkRequest(const Url& u) {
    if (u.scheme != "http" && u.scheme != "https")
        return failure("unsupported protocol scheme " + quoteString(u.scheme));
    if (u.host.empty()) return failure("http: no Host in request URL");
    if (!std::all_of(u.port.begin(), u.port.end(), isDigit)) return failure("invalid URL port " + quoteString(u.port));
    return {};
}

// A redirect's body: a short one is read so that its connection can be
// kept; whatever happens is ignored.
asio::awaitable<void> dropBody(Answer& answer) {
    const int64_t length = answer.head.contentLength;
    // An unknown length (-1) is read as well as a small declared one. The loop stops after more
    // than redirectBodyDrain bytes have arrived, and the body is abandoned then. An end of the
    // body or a read error returns without abandoning.
    if (length < 0 || length <= int64_t(redirectBodyDrain)) {
        std::string dropped;
        for (;;) {
            const Result<bool> ended = co_await answer.body->read(dropped);
            if (!ended || *ended) co_return;
            if (dropped.size() > redirectBodyDrain) break;
        }
    }
    answer.body->abandon();
}

bool followsRedirect(int status, std::string_view location) {
    // 301, 302 and 303 count as redirects even without a Location, and get() then fails for the
    // missing header. A 307 or 308 without one is returned as the response.
    if (status == 301 || status == 302 || status == 303) return true;
    return (status == 307 || status == 308) && !location.empty();
}

}  // namespace

asio::awaitable<Result<Answer>> Client::sendOne(OutgoingRequest& request) {
    const Url& u = request.url;
    // Credentials in the URL become Basic authorization unless the request already carries one.
    // Each redirect starts with new fields, so this applies per URL.
    if (u.hasUser && !request.fields.has("Authorization"))
        request.fields.add("Authorization", basicCredentials(u.user, u.password));
    const Result<void> checked = checkRequest(u);
    if (!checked) co_return withUrl(u, checked.error());
    Result<Answer> sent = co_await transport_.send(request);
    if (!sent) co_return withUrl(u, sent.error());
    co_return sent;
}

asio::awaitable<Result<Response>> Client::get(std::string_view text) {
    Result<Url> first = parseUrl(text);
    if (!first) co_return first.error();
    // The first request has no extra fields: no Referer, and no Authorization until sendOne adds
    // one.
    OutgoingRequest request{*first, hostOf(*first), {}};
    for (int sent = 1;; ++sent) {
        Result<Answer> answer = co_await sendOne(request);
        if (!answer) co_return answer.error();
        const http::ClientResponseHead& head = answer->head;
        const int status = head.status;
        const std::string location(head.fields.get("Location"));
        if (!followsRedirect(status, location)) {
            Response r;
            r.status = status;
            r.header = std::move(answer->head.fields);
            r.contentLength = head.contentLength;
            r.gzip_ = head.decodeGzip;
            // The decoded body differs from the encoded one in size and coding, so these fields
            // would mislead the reader. The length becomes -1, unknown.
            if (r.gzip_) {
                r.header.remove("Content-Encoding");
                r.header.remove("Content-Length");
                r.contentLength = -1;
            }
            r.body_ = std::move(answer->body);
            r.charge_ = BodyCharge(budget_);
            co_return r;
        }
        if (location.empty()) {
            answer->body->abandon();
            co_return withUrl(request.url, failure(std::to_string(status) + " response missing Location header"));
        }
        Result<Url> next = resolveReference(request.url, location);
        if (!next) {
            answer->body->abandon();
            co_return withUrl(request.url, failure("failed to parse Location header " +
                                                   quoteString(withoutPassword(location)) + ": " + next.error().text));
        }
        // The redirect's body is dropped before the limit check, so even the last answer's
        // connection can be kept.
        co_await dropBody(*answer);
        if (sent == maxRequests) co_return failure("Get " + withoutPassword(location) + ": stopped after 10 redirects");
        OutgoingRequest following{*next, hostOf(*next), {}};
        // The Referer is left out only when going from "https" to "http". refererText() writes no
        // userinfo.
        if (!(request.url.scheme == "https" && next->scheme == "http"))
            following.fields.add("Referer", refererText(request.url));
        request = std::move(following);
    }
}

asio::awaitable<Result<BodyBuffer>> Response::readAll() {
    // A body that names an executor is read there in one runOn trip, instead of a hop for each
    // piece.
    const std::optional<asio::any_io_executor> place = body_->readsBestOn();
    Result<BodyBuffer> body;
    if (place) body = co_await runOn(*place, readAllHere());
    else body = co_await readAllHere();
    // A failed read gives the charge back at once; a successful one keeps it for as long as the
    // Response lives.
    if (!body) charge_.release();
    co_return body;
}

asio::awaitable<Result<BodyBuffer>> Response::readAllHere() {
    BodyBuffer body;
    // The reservation is capped. A Content-Length of 5000000 reserves 1048576 bytes, and a body
    // larger than that grows past it as it arrives.
    if (contentLength > 0) body.reserve(size_t(std::min(contentLength, reserveLimit)));
    std::string raw;
    std::string decoded;
    for (;;) {
        raw.clear();
        Result<bool> ended = co_await body_->read(raw);
        if (!ended) co_return ended.error();
        if (!gzip_) {
            body.append(raw);
            // The charge covers the capacity, not the size, so reserved and grown room counts
            // against the budget too.
            if (Result<void> held = charge_.cover(body.capacity()); !held) co_return abandonWith(held.error());
            if (*ended) co_return body;
            continue;
        }
        std::string_view in = raw;
        // One raw piece may take several decoder calls: each call uses part of `in` and is charged
        // for what it produced.
        for (;;) {
            size_t used = 0;
            decoded.clear();
            const auto s = decoder_.feed(in, *ended, used, decoded);
            in.remove_prefix(used);
            body.append(decoded);
            if (s == GzipDecoder::Status::failed) co_return abandonWith(decoder_.error());
            if (Result<void> held = charge_.cover(body.capacity()); !held) co_return abandonWith(held.error());
            // done returns as soon as the gzip stream ends; any bytes after it in `in` are left
            // unused.
            if (s == GzipDecoder::Status::done) co_return body;
            // needMore means this piece is used up, so the outer loop reads the next one.
            if (s == GzipDecoder::Status::needMore) break;
        }
    }
}

Error Response::abandonWith(Error failed) {
    body_->abandon();
    return failed;
}

Client& sharedClient() {
    // A function-local static, made on the first call and kept for the whole process.
    static Client client;
    return client;
}

}  // namespace client
