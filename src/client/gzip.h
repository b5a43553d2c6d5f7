// Decodes a gzip-encoded body (RFC 1952) as it arrives: one member after
// another, each a header, raw deflate data and a trailer. The header and
// trailer are read here; zlib inflates the deflate data. Every member's
// CRC-32 and length are checked, and an optional header CRC too. The header's
// fields (name, comment, extra field, time, system) are skipped, never kept,
// so a header of any length costs no memory.
//
// One feed appends at most outputLimit decoded bytes, so a small body that
// expands without end (a decompression bomb) is handed out in bounded pieces
// that the caller drains; the decoder itself holds zlib's state and a 32 KiB
// window, never the body.
//
// The body ends well only when the input ends right after a complete member.
// A body of no bytes has no member and so ends too early ("unexpected EOF"):
// a zero-length body is not gzip data, whatever its Content-Encoding says.
//
// Failure texts:
// - "gzip: invalid header": a bad magic, method or reserved flag, a wrong
//   header CRC; also bytes after a member that do not begin another;
// - "gzip: invalid checksum": a trailer whose CRC-32 or length differs;
// - "flate: corrupt input before offset N": zlib refused the deflate data.
//   N counts from the first byte of the whole body (not of the member) and
//   is the offset of the first byte that inflate had not taken when it gave
//   up, so the fault lies in the bytes before it;
// - "unexpected EOF": the input ended inside a member;
// - "inflate: " and zlib's text, an internal failure: zlib refused to be set
//   up or to go on for a reason other than the data.
// zlib short of memory is the process out of memory: it ends there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

struct z_stream_s;

namespace client {

// Allocation functions for zlib, as its stream takes them; none: zlib's own.
struct ZlibAllocator {
    void* (*allocate)(void* opaque, unsigned items, unsigned size) = nullptr;
    void (*free)(void* opaque, void* address) = nullptr;
    void* opaque = nullptr;
};

class GzipDecoder {
public:
    enum class Status { needMore, data, done, failed };

    // The most decoded bytes one feed appends.
    static constexpr size_t outputLimit = 64 * 1024;

    // zlib allocates with its own functions unless a test hands in others.
    explicit GzipDecoder(ZlibAllocator allocator = {});
    ~GzipDecoder();
    GzipDecoder(GzipDecoder&&) noexcept;
    GzipDecoder& operator=(GzipDecoder&&) noexcept;

    // Consumes bytes from the front of `in` (`used` of them) and appends what
    // they decode to, up to outputLimit bytes, to `out`. `atEnd` says that the
    // body ends after `in`. Any status may come with bytes appended:
    // - needMore: all of `in` is used; feed the next bytes;
    // - data: the output limit was reached; call again with the rest of `in`
    //   (even when empty: decoded bytes may be pending);
    // - done: the body ended after a complete member;
    // - failed: see error(); the decoder stays failed.
    Status feed(std::string_view in, bool atEnd, size_t& used, std::string& out);

    const Error& error() const { return error_; }

private:
    // The header's states come first, in wire order (take() relies on it).
    enum class State { header, extraLength, extra, name, comment, headerCrc, deflate, trailer, done, failed };
    // What one step of the current state came to.
    enum class Step { advanced, needInput, outputFull, stopped };
    struct Inflater {
        void operator()(z_stream_s* zlib) const;
    };

    bool startInflater();
    Step step(std::string_view& in, std::string& out, size_t& room);
    std::string_view take(std::string_view& in, size_t n);
    bool collect(std::string_view& in, size_t n);
    Step readHeader(std::string_view& in);
    Step readExtraLength(std::string_view& in);
    Step skipExtra(std::string_view& in);
    Step skipText(std::string_view& in, uint8_t flag);
    Step readHeaderCrc(std::string_view& in);
    Step inflateSome(std::string_view& in, std::string& out, size_t& room);
    Step readTrailer(std::string_view& in);
    void enter(State state);
    void nextHeaderPart();
    Status finish(bool atEnd);
    Step partDone(uint8_t flag);
    Step fail(std::string text, ErrorKind kind = ErrorKind::peer);

    ZlibAllocator allocator_;
    std::unique_ptr<z_stream_s, Inflater> zlib_;  // taken at the first deflate data
    std::unique_ptr<char[]> scratch_;             // outputLimit bytes, taken at the first inflate
    State state_ = State::header;
    Error error_;
    uint64_t offset_ = 0;   // bytes of the body used so far
    uint64_t members_ = 0;  // complete members
    uint8_t flags_ = 0;     // header parts still to read
    uint8_t field_[10];     // a fixed-size part being collected
    size_t have_ = 0;       // bytes of it collected
    uint32_t extraLeft_ = 0;
    uint32_t headerCrc_ = 0;
    uint32_t crc_ = 0;   // of the member's decoded bytes
    uint32_t size_ = 0;  // of the member's decoded bytes, modulo 2^32
};

}  // namespace client
