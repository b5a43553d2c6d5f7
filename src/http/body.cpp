/*
 * Decides parts of message framing and yields body bytes from buffered input. readTransferEncoding
 * and mergeContentLength inspect header fields. BodyDecoder is built from the resulting kind and
 * length and is fed input again and again, returning slices of it. It hands chunked bodies to
 * ChunkedDecoder and records the first failure, so later feeds return failed.
 */
#include "http/body.h"

#include <algorithm>

#include "http/lex.h"

namespace http {

TransferCoding readTransferEncoding(std::string_view list) {
    int chunks = 0;
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string part = asciiLower(trimSpace(list.substr(0, comma)));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (part == "identity") break;
        // Examples: "gzip, chunked" is refused at gzip; "chunked, identity" is chunked; "identity,
        // gzip" stops at identity and is none; an empty part, as in "chunked, , x", is refused.
        if (part != "chunked" || ++chunks > 1) return TransferCoding::refused;
    }
    return chunks == 1 ? TransferCoding::chunked : TransferCoding::none;
}

LengthField mergeContentLength(HeaderMap& fields, std::string& value) {
    size_t count = 0;
    for (const HeaderMap::Field f : fields.fields()) {
        if (f.name != "Content-Length") continue;
        const std::string_view v = trimSpace(f.value);
        // The first value is taken as is, and each later one must equal it after trimming: "5" and
        // " 5 " merge, while "5" and "6" conflict.
        if (count++ > 0 && v != value) return LengthField::conflicting;
        value.assign(v);
    }
    // Several equal fields are replaced by one that holds the trimmed value.
    if (count > 1) fields.set("Content-Length", value);
    return count > 0 ? LengthField::present : LengthField::absent;
}

// remaining_ matters only for a length body, and a none body starts ended.
BodyDecoder::BodyDecoder(BodyKind kind, int64_t length)
    : kind_(kind), remaining_(kind == BodyKind::length ? length : 0), ended_(kind == BodyKind::none) {}

BodyDecoder::Status BodyDecoder::fail(BodyFailure why) {
    failure_ = why;
    return Status::failed;
}

BodyDecoder::Status BodyDecoder::feed(std::string_view in, bool atEnd, size_t& used, std::string_view& payload) {
    used = 0;
    if (failure_ != BodyFailure::none) return Status::failed;
    if (ended_) return Status::done;
    switch (kind_) {
    case BodyKind::none: return Status::done;
    case BodyKind::untilClose:
        // An until-close body takes everything buffered and ends only when the input is empty and
        // atEnd is set.
        if (!in.empty()) {
            used = in.size();
            payload = in;
            return Status::data;
        }
        if (!atEnd) return Status::needMore;
        ended_ = true;
        return Status::done;
    case BodyKind::length: {
        if (in.empty()) return atEnd ? fail(BodyFailure::cutShort) : Status::needMore;
        // It takes no more than the body still owes, so a following message's bytes stay in `in`.
        // For example, 10 due with 25 buffered uses 10 and ends the body.
        used = size_t(std::min<int64_t>(int64_t(in.size()), remaining_));
        payload = in.substr(0, used);
        remaining_ -= int64_t(used);
        ended_ = remaining_ == 0;
        return Status::data;
    }
    case BodyKind::chunked: return feedChunks(in, atEnd, used, payload);
    }
    return Status::failed;
}

BodyDecoder::Status BodyDecoder::feedChunks(std::string_view in, bool atEnd, size_t& used, std::string_view& payload) {
    switch (chunks_.feed(in, used, payload)) {
    case ChunkedDecoder::Status::data: return Status::data;
    case ChunkedDecoder::Status::done: ended_ = true; return Status::done;
    case ChunkedDecoder::Status::failed: return fail(chunks_.failure());
    case ChunkedDecoder::Status::needMore: break;
    }
    // ChunkedDecoder wants more but the input has ended, so the body was cut short.
    return atEnd ? fail(BodyFailure::cutShort) : Status::needMore;
}

std::string_view bodyFailureText(BodyFailure why) {
    switch (why) {
    case BodyFailure::cutShort: return "unexpected EOF";
    case BodyFailure::lineTooLong: return "header line too long";
    case BodyFailure::badChunkSizeByte: return "invalid byte in chunk length";
    case BodyFailure::chunkSizeTooLarge: return "http chunk length too large";
    case BodyFailure::malformed:
    // none and malformed share the closing text.
    case BodyFailure::none: break;
    }
    return "malformed chunked encoding";
}

}  // namespace http
