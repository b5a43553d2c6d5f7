// Feeds arbitrary bytes to the request reader, whole and in two pieces; the
// reader must end in a request, a refusal or a wish for more bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/request_reader.h"

namespace {

void readAll(std::string_view input, size_t split, bool afterPost) {
    server::RequestReader reader;
    http::Request req;
    reader.start(afterPost);
    size_t pos = 0;
    size_t available = split;
    for (;;) {
        bool atEnd = available >= input.size();
        std::string_view in = input.substr(pos, available - pos);
        size_t used = 0;
        auto status = reader.feed(in, atEnd, req, used);
        if (used > in.size()) __builtin_trap();
        pos += used;
        if (status != server::RequestReader::Status::needMore) return;
        if (atEnd) __builtin_trap();  // at the end the reader must decide
        available = input.size();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t split = input.empty() ? 0 : data[0] % (input.size() + 1);
    readAll(input, split, data[0] & 0x80);
    return 0;
}
