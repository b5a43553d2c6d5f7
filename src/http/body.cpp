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
        if (part != "chunked" || ++chunks > 1) return TransferCoding::refused;
    }
    return chunks == 1 ? TransferCoding::chunked : TransferCoding::none;
}

LengthField mergeContentLength(HeaderMap& fields, std::string& value) {
    size_t count = 0;
    for (const HeaderMap::Field f : fields.fields()) {
        if (f.name != "Content-Length") continue;
        const std::string_view v = trimSpace(f.value);
        if (count++ > 0 && v != value) return LengthField::conflicting;
        value.assign(v);
    }
    if (count > 1) fields.set("Content-Length", value);
    return count > 0 ? LengthField::present : LengthField::absent;
}

BodyDecoder::BodyDecoder(BodyKind kind, int64_t length)
    : kind_(kind), remaining_(kind == BodyKind::length ? length : 0), ended_(kind == BodyKind::none) {}

BodyDecoder::Status BodyDecoder::feed(std::string_view in, bool atEnd, size_t& used, std::string_view& payload) {
    used = 0;
    if (ended_) return Status::done;
    switch (kind_) {
    case BodyKind::none: return Status::done;
    case BodyKind::untilClose:
        if (!in.empty()) {
            used = in.size();
            payload = in;
            return Status::data;
        }
        if (!atEnd) return Status::needMore;
        ended_ = true;
        return Status::done;
    case BodyKind::length: {
        if (in.empty()) return atEnd ? Status::failed : Status::needMore;
        used = size_t(std::min<int64_t>(int64_t(in.size()), remaining_));
        payload = in.substr(0, used);
        remaining_ -= int64_t(used);
        ended_ = remaining_ == 0;
        return Status::data;
    }
    case BodyKind::chunked: {
        const auto s = chunks_.feed(in, used, payload);
        switch (s) {
        case ChunkedDecoder::Status::data: return Status::data;
        case ChunkedDecoder::Status::done: ended_ = true; return Status::done;
        case ChunkedDecoder::Status::failed: return Status::failed;
        case ChunkedDecoder::Status::needMore: return atEnd ? Status::failed : Status::needMore;
        }
    }
    }
    return Status::failed;
}

}  // namespace http
