// Decodes arbitrary bytes as a gzip body whole and in pieces, the first
// piece and the step chosen by the first two bytes (one byte at a time when
// the input is short). Both must end the same way, done or failed with one
// of the decoder's texts, having handed out the same bytes, never more than
// the limit per feed. Then the input, gzip-compressed by zlib, must decode
// to itself.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/gzip.h"
#include "split_input.h"

namespace {

using client::GzipDecoder;
using Status = GzipDecoder::Status;

// The decoded bytes are kept as their CRC and count: a small input may
// decode to a great deal.
struct Outcome {
    Status status = Status::needMore;
    std::string error;
    uint32_t crc = 0;
    uint64_t size = 0;
    bool operator==(const Outcome&) const = default;
};

bool knownFailure(std::string_view text, size_t used) {
    constexpr std::string_view corrupt = "flate: corrupt input before offset ";
    if (text.starts_with(corrupt)) return std::stoull(std::string(text.substr(corrupt.size()))) <= used;
    return text == "gzip: invalid header" || text == "gzip: invalid checksum" || text == "unexpected EOF";
}

Outcome decode(std::string_view input, size_t arrived, size_t step) {
    GzipDecoder decoder;
    Outcome o;
    size_t pos = 0;
    std::string piece;
    for (;;) {
        const std::string_view in = input.substr(pos, arrived - pos);
        const bool atEnd = arrived == input.size();
        size_t used = 0;
        piece.clear();
        o.status = decoder.feed(in, atEnd, used, piece);
        if (used > in.size() || piece.size() > GzipDecoder::outputLimit) __builtin_trap();
        pos += used;
        o.crc = uint32_t(crc32_z(o.crc, reinterpret_cast<const Bytef*>(piece.data()), piece.size()));
        o.size += piece.size();
        switch (o.status) {
        case Status::data: break;
        case Status::needMore:
            if (atEnd) __builtin_trap();
            arrived = std::min(input.size(), arrived + step);
            break;
        case Status::done:
            if (pos != input.size()) __builtin_trap();
            return o;
        case Status::failed:
            o.error = decoder.error().text;
            if (!knownFailure(o.error, pos)) __builtin_trap();
            return o;
        }
    }
}

std::string gzipOf(std::string_view data, int level) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, MAX_WBITS + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) __builtin_trap();
    std::string out(deflateBound(&z, uLong(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) __builtin_trap();
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto in = splitInput(data, size);
    if (!in) return 0;
    const std::string_view input = in->input;
    if (!(decode(input, input.size(), 1) == decode(input, in->first, in->step))) __builtin_trap();

    const std::string packed = gzipOf(input, data[1] % 10);
    const Outcome back = decode(packed, packed.size(), 1);
    const uint32_t crc = uint32_t(crc32_z(0, reinterpret_cast<const Bytef*>(input.data()), input.size()));
    if (!(back == Outcome{Status::done, "", crc, input.size()})) __builtin_trap();
    return 0;
}
