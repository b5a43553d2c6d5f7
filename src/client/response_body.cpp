/*
 * Frames a response body by handing it to one of two decoders, chosen once at construction: the
 * chunk decoder for a chunked body, the shared body decoder for any other kind. Each decoder's
 * failure is turned into the client's failure text. Once a text is set, every later feed reports
 * `failed` and consumes nothing.
 */
#include "client/response_body.h"

namespace client {

namespace {

// Only the chunk decoder's specific reasons get their own texts; `malformed`, and `none` too,
// share the generic one.
std::string_view chunkFailureText(http::ChunkedDecoder::Failure why) {
    using Failure = http::ChunkedDecoder::Failure;
    switch (why) {
    case Failure::lineTooLong: return "header line too long";
    case Failure::badSizeByte: return "invalid byte in chunk length";
    case Failure::sizeTooLarge: return "http chunk length too large";
    case Failure::malformed:
    case Failure::none: break;
    }
    return "malformed chunked encoding";
}

}  // namespace

ResponseBody::ResponseBody(http::BodyKind kind, int64_t length)
    : chunked_(kind == http::BodyKind::chunked), body_(kind, length) {}

ResponseBody::Status ResponseBody::fail(std::string_view text) {
    text_ = text;
    return Status::failed;
}

ResponseBody::Status ResponseBody::feed(std::string_view in, bool atEnd, size_t& used, std::string_view& payload) {
    // Every text fail stores is non-empty, so a non-empty `text_` marks an earlier failure.
    if (!text_.empty()) {
        used = 0;
        return Status::failed;
    }
    if (chunked_) return feedChunks(in, atEnd, used, payload);
    switch (body_.feed(in, atEnd, used, payload)) {
    case http::BodyDecoder::Status::needMore: return Status::needMore;
    case http::BodyDecoder::Status::data: return Status::data;
    case http::BodyDecoder::Status::done: return Status::done;
    case http::BodyDecoder::Status::failed: break;
    }
    // A body with a length fails only by ending before it.
    return fail("unexpected EOF");
}

ResponseBody::Status ResponseBody::feedChunks(std::string_view in, bool atEnd, size_t& used,
                                              std::string_view& payload) {
    switch (chunks_.feed(in, used, payload)) {
    // The chunk decoder is not told about the end of input, so running out of bytes at the end is
    // turned into a failure here.
    case http::ChunkedDecoder::Status::needMore: return atEnd ? fail("unexpected EOF") : Status::needMore;
    case http::ChunkedDecoder::Status::data: return Status::data;
    case http::ChunkedDecoder::Status::done: return Status::done;
    case http::ChunkedDecoder::Status::failed: break;
    }
    return fail(chunkFailureText(chunks_.failure()));
}

}  // namespace client
