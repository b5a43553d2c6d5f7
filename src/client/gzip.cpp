#include "client/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "os/process.h"

namespace client {

namespace {

constexpr size_t headerSize = 10;
constexpr size_t trailerSize = 8;

// Header flags (RFC 1952 section 2.3.1); FTEXT is only a hint.
constexpr uint8_t fhcrc = 0x02;
constexpr uint8_t fextra = 0x04;
constexpr uint8_t fname = 0x08;
constexpr uint8_t fcomment = 0x10;
constexpr uint8_t reserved = 0xe0;

// Whether the first n bytes of a header can begin a member: the magic, the
// deflate method, no reserved flag. Checked as the bytes come, so bytes
// after a member that begin no other one fail at once, however few.
bool validHeaderStart(const uint8_t* header, size_t n) {
    static constexpr uint8_t start[] = {0x1f, 0x8b, 8};
    for (size_t i = 0; i < std::min(n, sizeof start); ++i) {
        if (header[i] != start[i]) return false;
    }
    return n <= 3 || (header[3] & reserved) == 0;
}

uint32_t littleEndian(const uint8_t* bytes, size_t n) {
    uint32_t value = 0;
    for (size_t i = n; i-- > 0;) value = value << 8 | bytes[i];
    return value;
}

uint32_t crc(uint32_t crc, std::string_view bytes) {
    return uint32_t(crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

}  // namespace

void GzipDecoder::Inflater::operator()(z_stream_s* zlib) const {
    inflateEnd(zlib);
    delete zlib;
}

GzipDecoder::GzipDecoder(ZlibAllocator allocator) : allocator_(allocator) {}

// zlib's state is made at the first member's deflate data, so that a body
// that is not gzip-coded costs none.
bool GzipDecoder::startInflater() {
    if (zlib_) return inflateReset(zlib_.get()) == Z_OK;
    zlib_.reset(new z_stream_s{});
    zlib_->zalloc = allocator_.allocate;
    zlib_->zfree = allocator_.free;
    zlib_->opaque = allocator_.opaque;
    // Negative window bits: raw deflate, the member framing is ours.
    const int rc = inflateInit2(zlib_.get(), -MAX_WBITS);
    if (rc == Z_MEM_ERROR) exitOutOfMemory();
    // Any other refusal is a fault of ours.
    if (rc == Z_OK) return true;
    fail("inflate: " + std::string(zError(rc)), ErrorKind::internal);
    return false;
}

GzipDecoder::~GzipDecoder() = default;
GzipDecoder::GzipDecoder(GzipDecoder&&) noexcept = default;
GzipDecoder& GzipDecoder::operator=(GzipDecoder&&) noexcept = default;

GzipDecoder::Status GzipDecoder::feed(std::string_view in, bool atEnd, size_t& used, std::string& out) {
    std::string_view rest = in;
    size_t room = outputLimit;
    Step s;
    while ((s = step(rest, out, room)) == Step::advanced) {
    }
    used = in.size() - rest.size();
    switch (s) {
    case Step::outputFull: return Status::data;
    case Step::needInput: return finish(atEnd);
    default: return state_ == State::done ? Status::done : Status::failed;
    }
}

GzipDecoder::Step GzipDecoder::step(std::string_view& in, std::string& out, size_t& room) {
    switch (state_) {
    case State::header: return readHeader(in);
    case State::extraLength: return readExtraLength(in);
    case State::extra: return skipExtra(in);
    case State::name: return skipText(in, fname);
    case State::comment: return skipText(in, fcomment);
    case State::headerCrc: return readHeaderCrc(in);
    case State::deflate: return inflateSome(in, out, room);
    case State::trailer: return readTrailer(in);
    case State::done:
    case State::failed: break;
    }
    return Step::stopped;
}

GzipDecoder::Status GzipDecoder::finish(bool atEnd) {
    if (!atEnd) return Status::needMore;
    if (state_ == State::header && have_ == 0 && members_ > 0) {
        state_ = State::done;
        return Status::done;
    }
    fail("unexpected EOF");
    return Status::failed;
}

GzipDecoder::Step GzipDecoder::fail(std::string text, ErrorKind kind) {
    error_ = Error{std::move(text), kind};
    state_ = State::failed;
    return Step::stopped;
}

void GzipDecoder::enter(State state) {
    state_ = state;
    have_ = 0;
}

std::string_view GzipDecoder::take(std::string_view& in, size_t n) {
    const std::string_view taken = in.substr(0, n);
    in.remove_prefix(taken.size());
    offset_ += taken.size();
    // The header CRC covers every header byte before it.
    if (state_ < State::headerCrc) headerCrc_ = crc(headerCrc_, taken);
    return taken;
}

bool GzipDecoder::collect(std::string_view& in, size_t n) {
    const std::string_view taken = take(in, n - have_);
    std::copy(taken.begin(), taken.end(), field_ + have_);
    have_ += taken.size();
    return have_ == n;
}

// The header parts that its flags announce, in their wire order; then the
// deflate data.
void GzipDecoder::nextHeaderPart() {
    if (flags_ & fextra) return enter(State::extraLength);
    if (flags_ & fname) return enter(State::name);
    if (flags_ & fcomment) return enter(State::comment);
    if (flags_ & fhcrc) return enter(State::headerCrc);
    if (!startInflater()) return;
    crc_ = 0;
    size_ = 0;
    enter(State::deflate);
}

GzipDecoder::Step GzipDecoder::partDone(uint8_t flag) {
    flags_ &= uint8_t(~flag);
    nextHeaderPart();
    return Step::advanced;
}

GzipDecoder::Step GzipDecoder::readHeader(std::string_view& in) {
    const bool complete = collect(in, headerSize);
    if (!validHeaderStart(field_, have_)) return fail("gzip: invalid header");
    if (!complete) return Step::needInput;
    flags_ = field_[3];
    nextHeaderPart();
    return Step::advanced;
}

GzipDecoder::Step GzipDecoder::readExtraLength(std::string_view& in) {
    if (!collect(in, 2)) return Step::needInput;
    extraLeft_ = littleEndian(field_, 2);
    enter(State::extra);
    return Step::advanced;
}

GzipDecoder::Step GzipDecoder::skipExtra(std::string_view& in) {
    extraLeft_ -= uint32_t(take(in, extraLeft_).size());
    if (extraLeft_ > 0) return Step::needInput;
    return partDone(fextra);
}

// A zero-terminated name or comment.
GzipDecoder::Step GzipDecoder::skipText(std::string_view& in, uint8_t flag) {
    const size_t zero = in.find('\0');
    take(in, zero == std::string_view::npos ? in.size() : zero + 1);
    if (zero == std::string_view::npos) return Step::needInput;
    return partDone(flag);
}

GzipDecoder::Step GzipDecoder::readHeaderCrc(std::string_view& in) {
    if (!collect(in, 2)) return Step::needInput;
    if (littleEndian(field_, 2) != (headerCrc_ & 0xffff)) return fail("gzip: invalid header");
    return partDone(fhcrc);
}

GzipDecoder::Step GzipDecoder::inflateSome(std::string_view& in, std::string& out, size_t& room) {
    if (room == 0) return Step::outputFull;
    const size_t start = out.size();
    z_stream_s& z = *zlib_;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = uInt(std::min<size_t>(in.size(), UINT_MAX));
    const uInt offered = z.avail_in;
    // Inflates into a buffer of its own and appends what came: room asked of
    // `out` for bytes that may never come would double a body that is just
    // full, as a whole body of a power-of-two length is at its end.
    if (!scratch_) scratch_ = std::make_unique<char[]>(outputLimit);
    z.next_out = reinterpret_cast<Bytef*>(scratch_.get());
    z.avail_out = uInt(room);
    const int rc = inflate(&z, Z_NO_FLUSH);
    take(in, offered - z.avail_in);
    out.append(scratch_.get(), room - z.avail_out);
    const size_t made = out.size() - start;
    crc_ = crc(crc_, std::string_view(out).substr(start));
    size_ += uint32_t(made);
    room -= made;
    switch (rc) {
    case Z_STREAM_END: enter(State::trailer); return Step::advanced;
    case Z_OK:
    case Z_BUF_ERROR:  // no progress: output room or input is missing
        return room == 0 ? Step::outputFull : in.empty() ? Step::needInput : Step::advanced;
    case Z_DATA_ERROR: return fail("flate: corrupt input before offset " + std::to_string(offset_));
    case Z_MEM_ERROR: exitOutOfMemory();
    }
    return fail("inflate: " + std::string(z.msg ? z.msg : "unexpected result"), ErrorKind::internal);
}

GzipDecoder::Step GzipDecoder::readTrailer(std::string_view& in) {
    if (!collect(in, trailerSize)) return Step::needInput;
    if (littleEndian(field_, 4) != crc_ || littleEndian(field_ + 4, 4) != size_) {
        return fail("gzip: invalid checksum");
    }
    ++members_;
    headerCrc_ = 0;
    enter(State::header);
    return Step::advanced;
}

}  // namespace client
