// Reads arbitrary bytes as a response head whole and in pieces, the first
// piece, the step, the request's method and the head limit chosen by the
// first two bytes (one byte at a time when the input is short). Both must
// end alike, and the reader must decide once the input has ended.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/response_reader.h"
#include "split_input.h"

namespace {

using client::ResponseReader;

struct Setup {
    std::string_view method;
    size_t limit;
};

struct Outcome {
    ResponseReader::Status status;
    ResponseReader::Failure failure;
    std::string text, reason, fields;
    int code = 0, major = 0, minor = 0;
    int64_t contentLength = 0;
    http::BodyKind body = http::BodyKind::none;
    bool keepAlive = false;
    size_t used = 0;
    bool operator==(const Outcome&) const = default;
};

Outcome read(std::string_view input, size_t arrived, size_t step, const Setup& setup) {
    ResponseReader reader(setup.limit);
    client::ResponseHead head;
    reader.start(setup.method);
    size_t pos = 0;
    for (;;) {
        const std::string_view in = input.substr(pos, arrived - pos);
        size_t used = 0;
        const auto status = reader.feed(in, arrived == input.size(), head, used);
        if (used > in.size()) __builtin_trap();
        pos += used;
        if (status == ResponseReader::Status::needMore) {
            if (arrived == input.size()) __builtin_trap();
            arrived = std::min(input.size(), arrived + step);
            continue;
        }
        if (status != ResponseReader::Status::done) return {status, reader.failure(), reader.error().text};
        std::string fields;
        for (const http::HeaderMap::Field f : head.header.fields())
            fields.append(f.name).append(": ").append(f.value) += '\n';
        // clang-format off
        return {status, reader.failure(), {}, head.reason, fields, head.status, head.major, head.minor,
                head.contentLength, head.bodyKind, head.keepAlive, pos};
        // clang-format on
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto in = splitInput(data, size, 3);
    if (!in) return 0;
    static constexpr std::string_view methods[] = {"GET", "HEAD", "CONNECT", "GET"};
    const Setup setup{methods[data[0] & 3], data[0] & 4 ? 64 : client::kMaxResponseHead};
    if (!(read(in->input, in->input.size(), 1, setup) == read(in->input, in->first, in->step, setup))) __builtin_trap();
    return 0;
}
