// Decodes arbitrary bytes as a response body whole and in pieces, its
// framing, the first piece and the step chosen by the first two bytes (one
// byte at a time when the input is short). Both must give the same
// payload, status, bytes used and failure text, and a failure must be one
// of the texts the client reports for a body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/body.h"
#include "split_input.h"

namespace {

using Status = http::BodyDecoder::Status;

struct Outcome {
    std::string payload, text;
    Status status = Status::needMore;
    size_t used = 0;
    bool operator==(const Outcome&) const = default;
};

Outcome decode(std::string_view input, size_t arrived, size_t step, http::BodyKind kind, int64_t length) {
    http::BodyDecoder body(kind, length);
    Outcome o;
    for (;;) {
        const std::string_view in = input.substr(o.used, arrived - o.used);
        size_t used = 0;
        std::string_view piece;
        o.status = body.feed(in, arrived == input.size(), used, piece);
        if (used > in.size()) __builtin_trap();
        o.used += used;
        if (o.status == Status::data) {
            o.payload += piece;
        } else if (o.status == Status::needMore) {
            if (arrived == input.size()) __builtin_trap();
            arrived = std::min(input.size(), arrived + step);
        } else {
            if (o.status == Status::failed) o.text = http::bodyFailureText(body.failure());
            return o;
        }
    }
}

bool isBodyFailure(std::string_view text) {
    return text == "unexpected EOF" || text == "malformed chunked encoding" || text == "invalid byte in chunk length" ||
           text == "http chunk length too large" || text == "header line too long";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto in = splitInput(data, size, 2);
    if (!in) return 0;
    const auto kind = http::BodyKind(data[0] & 3);
    const int64_t length = int64_t(data[1]) + 1;  // the reader frames a zero length as none
    const Outcome whole = decode(in->input, in->input.size(), 1, kind, length);
    if (whole.status == Status::failed && !isBodyFailure(whole.text)) __builtin_trap();
    if (!(whole == decode(in->input, in->first, in->step, kind, length))) __builtin_trap();
    return 0;
}
