// Decodes arbitrary bytes as a chunked body whole and in pieces, the first
// piece and the step chosen by the first two bytes (one byte at a time
// when the input is short). Both must give the same payload, status and
// bytes used.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/chunked.h"
#include "split_input.h"

namespace {

using Status = http::ChunkedDecoder::Status;

struct Outcome {
    std::string payload;
    Status status = Status::needMore;
    size_t used = 0;
    bool operator==(const Outcome&) const = default;
};

Outcome decode(std::string_view input, size_t arrived, size_t step) {
    http::ChunkedDecoder decoder;
    Outcome o;
    for (;;) {
        const std::string_view in = input.substr(o.used, arrived - o.used);
        size_t used = 0;
        std::string_view piece;
        o.status = decoder.feed(in, used, piece);
        if (used > in.size()) __builtin_trap();
        o.used += used;
        if (o.status == Status::data) {
            o.payload += piece;
        } else if (o.status != Status::needMore || arrived == input.size()) {
            return o;
        } else {
            arrived = std::min(input.size(), arrived + step);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto in = splitInput(data, size);
    if (!in) return 0;
    if (!(decode(in->input, in->input.size(), 1) == decode(in->input, in->first, in->step))) __builtin_trap();
    return 0;
}
