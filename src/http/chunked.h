// Decodes a chunked request body (RFC 7230 section 4.1) from buffered bytes.
// Chunk extensions are skipped and trailer fields are read and dropped: the
// server only ever discards request bodies.
#pragma once

#include <cstdint>
#include <string_view>

namespace server {

class ChunkedDecoder {
public:
    enum class Status { needMore, data, done, failed };

    void reset() { *this = ChunkedDecoder(); }

    // Consumes bytes from the front of `in` (`used` of them). With `data`,
    // `payload` is a piece of the body inside `in`; call again for more.
    Status feed(std::string_view in, size_t& used, std::string_view& payload);
    // Hands back the last `n` bytes of the payload just given, unconsumed.
    void giveBack(size_t n) {
        remaining_ += n;
        if (n > 0) state_ = State::data;
    }

private:
    enum class State { sizeLine, data, dataEnd, trailer, done, failed };

    Status readLine(std::string_view in, size_t& used, std::string_view& line);
    bool parseSize(std::string_view line);

    State state_ = State::sizeLine;
    uint64_t remaining_ = 0;
};

}  // namespace server
