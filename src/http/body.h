// Message body framing (RFC 7230 section 3.3), shared by the server's
// request bodies and the client's response bodies: the pieces of the
// framing decision that both sides make alike, and one decoder that gives
// the body bytes of a framed message from buffered input and says why it
// refused one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/chunked.h"
#include "http/headers.h"

namespace http {

enum class BodyKind { none, length, chunked, untilClose };

// A "Transfer-Encoding" value: split at commas, each part trimmed and
// lower-cased; "identity" ends the list; "chunked" once makes the body
// chunked; any other part, or "chunked" twice, is refused.
enum class TransferCoding { none, chunked, refused };
TransferCoding readTransferEncoding(std::string_view value);

// The "Content-Length" values, trimmed of white space, into `value`.
// Several equal values are merged into one field; values that differ
// conflict.
enum class LengthField { absent, present, conflicting };
LengthField mergeContentLength(HeaderMap& fields, std::string& value);

class BodyDecoder {
public:
    enum class Status { needMore, data, done, failed };

    BodyDecoder() = default;
    BodyDecoder(BodyKind kind, int64_t length);

    // Consumes bytes from the front of `in` (`used` of them, framing
    // included); with `data`, `payload` is a piece of the body inside `in`.
    // `atEnd` says that the input has ended after `in`: the end of an
    // until-close body, and a body cut short otherwise. A failure sticks.
    Status feed(std::string_view in, bool atEnd, size_t& used, std::string_view& payload);

    // Why feed failed; none until it has.
    BodyFailure failure() const { return failure_; }
    BodyKind kind() const { return kind_; }
    bool ended() const { return ended_; }
    // Bytes still due of a body with a length.
    int64_t remaining() const { return remaining_; }

private:
    Status feedChunks(std::string_view in, bool atEnd, size_t& used, std::string_view& payload);
    Status fail(BodyFailure why);

    BodyKind kind_ = BodyKind::none;
    int64_t remaining_ = 0;
    ChunkedDecoder chunks_;
    bool ended_ = true;
    BodyFailure failure_ = BodyFailure::none;
};

// The failure as the client reports it: "unexpected EOF", "malformed
// chunked encoding", "invalid byte in chunk length", "http chunk length too
// large", "header line too long".
std::string_view bodyFailureText(BodyFailure why);

}  // namespace http
