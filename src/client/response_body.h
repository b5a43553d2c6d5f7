// Decodes a response body as the client reads it: the framing of
// http::BodyDecoder, with the failure texts the client reports. It does
// not undo a content coding (gzip is a layer above) and knows no socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/body.h"
#include "http/chunked.h"

namespace client {

class ResponseBody {
public:
    enum class Status { needMore, data, done, failed };

    ResponseBody() = default;
    // `length` counts for a body of kind `length` only, and is above 0 (the
    // reader frames a zero length as none).
    ResponseBody(http::BodyKind kind, int64_t length);

    // Consumes bytes from the front of `in` (`used` of them, framing
    // included); with `data`, `payload` is a piece of the body inside `in`.
    // `atEnd` says that the input has ended after `in`.
    Status feed(std::string_view in, bool atEnd, size_t& used, std::string_view& payload);

    // The failure as the client reports it; only after `failed`.
    Error error() const { return peerFailure(text_); }

private:
    Status fail(std::string_view text);
    Status feedChunks(std::string_view in, bool atEnd, size_t& used, std::string_view& payload);

    // A chunked body goes to the chunk decoder itself, which can tell why
    // it failed; every other kind to the shared body decoder.
    bool chunked_ = false;
    http::BodyDecoder body_;
    http::ChunkedDecoder chunks_;
    std::string text_;
};

}  // namespace client
