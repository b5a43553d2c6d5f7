// Reads one response head from buffered bytes: the status line, the header
// fields, one skipped "100 Continue", and the decisions that follow from
// the head: how the body is framed and whether the connection may carry
// another request once the body has been read. It knows no socket: the
// connection feeds it what it has buffered and is told how much was used.
//
// The head, line ends included, may take up to a limit of bytes counted
// from the first byte of its status line; a skipped 100 starts the count
// afresh. It does not read bodies (http/body.h).
//
// Framing fields that cannot be acted on fail the response rather than
// being guessed at: a "Transfer-Encoding" other than "chunked" (after any
// "identity"), "Content-Length" values that differ, and a length that is
// not a decimal number (an empty one included). A response to HEAD, or one
// whose status carries no body, is not framed, so these are not checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/body.h"
#include "http/field_lines.h"
#include "http/headers.h"

namespace client {

// The largest response head, in bytes.
inline constexpr size_t kMaxResponseHead = 10485760;

struct ResponseHead {
    int status = 0;
    std::string reason;  // after the blank that follows the code; "" when none
    int major = 0;
    int minor = 0;
    http::HeaderMap header;  // canonical names; "Transfer-Encoding" and
                             // "Content-Length" removed for a chunked body
    http::BodyKind bodyKind = http::BodyKind::none;
    int64_t contentLength = -1;  // -1 when unknown
    // The connection may carry another request once the body has been read
    // to its end.
    bool keepAlive = false;
};

class ResponseReader {
public:
    enum class Status { needMore, done, failed };
    enum class Failure {
        none,
        noResponse,  // the input ended before the first byte: "EOF"
        cutShort,    // the input ended inside the head: "unexpected EOF"
        tooLarge,    // the head outgrew the limit
        malformed,   // a faulty status line, field line or framing field
    };

    explicit ResponseReader(size_t headLimit = kMaxResponseHead) : limit_(headLimit) {}

    // Starts reading the answer to a request with `method`.
    void start(std::string_view method);

    // Consumes whole lines of `in`; `atEnd` says no more input will come.
    // `used` is how many bytes of `in` were consumed; after `done` the
    // bytes that follow belong to the body (or to a tunnel).
    Status feed(std::string_view in, bool atEnd, ResponseHead& head, size_t& used);

    Failure failure() const { return failure_; }
    // The failure as the client reports it; only after `failed`.
    Error error() const { return peerFailure(text_); }

private:
    enum class State { statusLine, fields, done };

    Status fail(Failure why, std::string text);
    Status readStatusLine(std::string_view line, ResponseHead& head);
    Status finishHead(ResponseHead& head);
    Status frameBody(ResponseHead& head);

    size_t limit_;
    State state_ = State::statusLine;
    Failure failure_ = Failure::none;
    std::string text_;
    bool head_ = false;        // the request was a HEAD
    bool connect_ = false;     // the request was a CONNECT
    bool skipped100_ = false;  // a "100 Continue" has been skipped
    size_t headBytes_ = 0;     // bytes of the current head taken so far
    http::LineFinder lines_;
    http::FieldReader fields_;
};

}  // namespace client
