/*
 * Decodes a chunked body as a state machine that feed drives: a size line, that many data bytes,
 * the CRLF after them, and repeated until a zero size leads to trailer lines and an empty line.
 * Each call consumes bytes from the front of the caller's input and reports how many in `used`, so
 * the caller drops them and calls again with what is left plus new bytes. Body bytes come back as
 * views into that input, one piece per call. fail records the reason and parks the decoder in the
 * failed state, so every later feed returns failed.
 */
#include "http/chunked.h"

#include "http/lex.h"

namespace http {

namespace {

// Limit on a size or trailer line, CR included, LF excluded.
constexpr size_t maxLine = 4096;

}  // namespace

ChunkedDecoder::Status ChunkedDecoder::fail(BodyFailure why) {
    state_ = State::failed;
    failure_ = why;
    return Status::failed;
}

ChunkedDecoder::Status ChunkedDecoder::readLine(std::string_view in, size_t& used, std::string_view& line) {
    const size_t lf = in.find('\n');
    // Without an LF yet, more than maxLine buffered bytes can no longer become an accepted line,
    // so the decoder fails now instead of waiting forever.
    if (lf == std::string_view::npos) return in.size() > maxLine ? fail(BodyFailure::lineTooLong) : Status::needMore;
    // lf is the line's length including any CR: lf = 4096 passes, 4097 fails.
    if (lf > maxLine) return fail(BodyFailure::lineTooLong);
    line = in.substr(0, lf);
    // A bare LF also ends a line here.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Added to, not set, because feed may take several lines and framing pieces in one call.
    used += lf + 1;
    return Status::data;
}

// Bytes are checked in order, so the first fault met names the failure.
BodyFailure ChunkedDecoder::parseSize(std::string_view line) {
    // Extensions after ';' are cut off, then blanks before them trimmed; a leading blank is left
    // and fails as a bad size byte.
    line = line.substr(0, line.find(';'));
    while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
    if (line.empty()) return BodyFailure::malformed;
    uint64_t n = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        const int v = hexValue(line[i]);
        if (v < 0) return BodyFailure::badChunkSizeByte;
        // Reached only when a 17th byte exists; leading zeros count too. Sixteen hex digits fill
        // 64 bits exactly, so the shift below never loses bits. Since the byte is checked first, a
        // 17th byte 'g' reports badChunkSizeByte.
        if (i == 16) return BodyFailure::chunkSizeTooLarge;
        // "1A": n = 0x1, then 0x1 << 4 | 0xA = 26.
        n = n << 4 | uint64_t(v);
    }
    remaining_ = n;
    return BodyFailure::none;
}

ChunkedDecoder::Status ChunkedDecoder::feed(std::string_view in, size_t& used, std::string_view& payload) {
    // Reset per call; payload is set only when data is returned.
    used = 0;
    for (;;) {
        // Recomputed each pass because a state may have consumed bytes and moved on.
        const std::string_view rest = in.substr(used);
        std::string_view line;
        switch (state_) {
        case State::sizeLine: {
            const Status s = readLine(rest, used, line);
            if (s != Status::data) return s;
            if (const BodyFailure why = parseSize(line); why != BodyFailure::none) return fail(why);
            state_ = remaining_ == 0 ? State::trailer : State::data;
            break;
        }
        case State::data: {
            if (rest.empty()) return Status::needMore;
            // The smaller of what is here and what the chunk still owes; the cast happens only
            // when remaining_ is the smaller, so it fits size_t.
            const size_t n = rest.size() < remaining_ ? rest.size() : size_t(remaining_);
            payload = rest.substr(0, n);
            used += n;
            remaining_ -= n;
            if (remaining_ == 0) state_ = State::dataEnd;
            // One piece per call, even when the CRLF after it is already in `in`; the next call
            // consumes it in dataEnd.
            return Status::data;
        }
        case State::dataEnd:
            if (rest.size() < 2) return Status::needMore;
            // Unlike readLine, a bare LF is refused here.
            if (rest[0] != '\r' || rest[1] != '\n') return fail(BodyFailure::malformed);
            used += 2;
            state_ = State::sizeLine;
            break;
        case State::trailer: {
            const Status s = readLine(rest, used, line);
            if (s != Status::data) return s;
            // The empty line ends the trailer; any other trailer line is read and discarded by the
            // break below.
            if (line.empty()) {
                state_ = State::done;
                return Status::done;
            }
            break;
        }
        case State::done: return Status::done;
        case State::failed: return Status::failed;
        }
    }
}

}  // namespace http
