// Decodes the chunked transfer coding (RFC 7230 section 4.1) from buffered
// bytes. Chunk extensions are skipped and trailer fields are read and
// dropped: neither side of this program acts on them. A size line or a
// trailer line longer than 4,096 bytes is refused rather than buffered
// without end. Why a body was refused is kept apart from the status, for a
// side that tells its peer's faults apart (the client's failure texts).
#pragma once

#include <cstdint>
#include <string_view>

namespace http {

// Why a body was refused. The chunked decoder names the faults of its
// coding; the end of input before the body's end is the body decoder's.
enum class BodyFailure {
    none,
    cutShort,           // the input ended before the body did
    lineTooLong,        // a size or trailer line past 4,096 bytes
    badChunkSizeByte,   // a byte in the size that is not a hex digit
    chunkSizeTooLarge,  // a size of more than 16 hex digits
    malformed,          // an empty size, or data not followed by CRLF
};

class ChunkedDecoder {
public:
    enum class Status { needMore, data, done, failed };

    // Consumes bytes from the front of `in` (`used` of them, framing
    // included). With `data`, `payload` is a piece of the body inside `in`;
    // call again for more.
    Status feed(std::string_view in, size_t& used, std::string_view& payload);

    // Why feed failed; none until it has.
    BodyFailure failure() const { return failure_; }

private:
    enum class State { sizeLine, data, dataEnd, trailer, done, failed };

    Status readLine(std::string_view in, size_t& used, std::string_view& line);
    BodyFailure parseSize(std::string_view line);
    Status fail(BodyFailure why);

    State state_ = State::sizeLine;
    uint64_t remaining_ = 0;
    BodyFailure failure_ = BodyFailure::none;
};

}  // namespace http
