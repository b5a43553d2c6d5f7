// Feeds arbitrary bytes to the chunked body decoder in pieces of varying size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/chunked.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t step = data[0] % 16 + 1;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    http::ChunkedDecoder decoder;
    size_t pos = 0;
    size_t end = 0;
    for (;;) {
        std::string_view in = input.substr(pos, end - pos);
        size_t used = 0;
        std::string_view payload;
        auto s = decoder.feed(in, used, payload);
        if (used > in.size()) __builtin_trap();
        pos += used;
        if (s == http::ChunkedDecoder::Status::done || s == http::ChunkedDecoder::Status::failed) return 0;
        if (s == http::ChunkedDecoder::Status::needMore) {
            if (end == input.size()) return 0;
            end = std::min(input.size(), end + step);
        }
    }
}
