// Decodes the chunked transfer coding (RFC 7230 section 4.1) from buffered
// bytes. Chunk extensions are skipped and trailer fields are read and
// dropped: neither side of this program acts on them. A size line or a
// trailer line longer than 4,096 bytes is refused rather than buffered
// without end.
#pragma once

#include <cstdint>
#include <string_view>

namespace http {

class ChunkedDecoder {
public:
    enum class Status { needMore, data, done, failed };

    // Consumes bytes from the front of `in` (`used` of them, framing
    // included). With `data`, `payload` is a piece of the body inside `in`;
    // call again for more.
    Status feed(std::string_view in, size_t& used, std::string_view& payload);

private:
    enum class State { sizeLine, data, dataEnd, trailer, done, failed };

    Status readLine(std::string_view in, size_t& used, std::string_view& line);
    bool parseSize(std::string_view line);
    Status fail();

    State state_ = State::sizeLine;
    uint64_t remaining_ = 0;
};

}  // namespace http
