// Reads arbitrary bytes as a request head whole and in pieces, the first
// piece and the step chosen by the first two bytes (one byte at a time
// when the input is short). Both must end alike, and the reader must
// decide once the input has ended.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/request_reader.h"
#include "split_input.h"

namespace {

using server::RequestReader;

struct Outcome {
    RequestReader::Status status;
    RequestReader::Failure failure;
    std::string reason, method, target, host, fields;
    int major = 0, minor = 0;
    int64_t contentLength = 0;
    http::BodyKind body = http::BodyKind::none;
    bool preface = false;
    size_t used = 0;
    bool operator==(const Outcome&) const = default;
};

Outcome read(std::string_view input, size_t arrived, size_t step, bool afterPost) {
    RequestReader reader;
    http::Request req;
    reader.start(afterPost);
    size_t pos = 0;
    for (;;) {
        const std::string_view in = input.substr(pos, arrived - pos);
        size_t used = 0;
        const auto status = reader.feed(in, arrived == input.size(), req, used);
        if (used > in.size()) __builtin_trap();
        pos += used;
        if (status == RequestReader::Status::needMore) {
            if (arrived == input.size()) __builtin_trap();
            arrived = std::min(input.size(), arrived + step);
            continue;
        }
        if (status != RequestReader::Status::done) return {status, reader.failure(), std::string(reader.reason())};
        std::string fields;
        for (const http::HeaderMap::Field f : req.header.fields())
            fields.append(f.name).append(": ").append(f.value) += '\n';
        // clang-format off
        return {status, reader.failure(), {}, req.method, req.target, req.host, fields, req.major, req.minor,
                req.contentLength, reader.bodyKind(), reader.isPreface(), pos};
        // clang-format on
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto in = splitInput(data, size, 1);
    if (!in) return 0;
    const bool afterPost = data[0] & 1;
    if (!(read(in->input, in->input.size(), 1, afterPost) == read(in->input, in->first, in->step, afterPost)))
        __builtin_trap();
    return 0;
}
