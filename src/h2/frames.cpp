/*
 * Turns the payloads of server frames into checked values and builds the frames a client writes,
 * keeping no state between calls. Each reader first checks the stream number and length its type
 * allows, strips padding through unpadded(), and on failure returns a frameError() carrying the
 * HTTP/2 error code. Each writer appends a 9-byte header through appendFrameHeader() and then its
 * payload. The name helpers turn codes and types into text for errors and log lines.
 */
#include "h2/frames.h"

#include <algorithm>
#include <array>

#include "base/byte_reader.h"
#include "base/byte_writer.h"

namespace h2 {

namespace {

// clang-format off
constexpr std::array<std::string_view, 14> errorNames{
    "NO_ERROR",      "PROTOCOL_ERROR",     "INTERNAL_ERROR",    "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT",
    "STREAM_CLOSED", "FRAME_SIZE_ERROR",   "REFUSED_STREAM",    "CANCEL",             "COMPRESSION_ERROR",
    "CONNECT_ERROR", "ENHANCE_YOUR_CALM", "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED",
};
// clang-format on

constexpr std::array<std::string_view, 10> typeNames{
    "DATA",         "HEADERS", "PRIORITY", "RST_STREAM",    "SETTINGS",
    "PUSH_PROMISE", "PING",    "GOAWAY",   "WINDOW_UPDATE", "CONTINUATION",
};

// Peels off the lowest nibble and inserts it at the front, so 0x1f gives "f", then "1f". The
// do-while makes 0 print as "0x0" rather than a bare "0x".
std::string hex(uint32_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[value & 15]);
        value >>= 4;
    } while (value != 0);
    return "0x" + out;
}

// Views the bytes as characters without copying, so the result lasts only as long as the bytes it
// points into.
std::string_view text(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string typeOf(const FrameHeader& h) { return frameTypeName(h.type); }

Error onStreamZero(const FrameHeader& h) {
    return frameError(ErrorCode::protocolError, typeOf(h) + " frame on stream 0");
}

Error offStreamZero(const FrameHeader& h) {
    return frameError(ErrorCode::protocolError, typeOf(h) + " frame on stream " + std::to_string(h.stream));
}

Error wrongLength(const FrameHeader& h) {
    return frameError(ErrorCode::frameSizeError, typeOf(h) + " frame of " + std::to_string(h.length) + " bytes");
}

// The payload without its padding, when the frame is PADDED: a length
// byte in front and that many bytes at the end. `fixed` bytes follow the
// length byte before the content.
Result<std::string_view> unpadded(const FrameHeader& h, std::string_view payload, size_t fixed) {
    // Example: PADDED, a 10-byte payload whose first byte is 3, and fixed 5. Dropping the length
    // byte leaves 9 bytes; 9 >= 5 + 3, so the content is substr(5, 1). With PADDED and an empty
    // payload there is no length byte, which is a size error.
    size_t pad = 0;
    if (h.has(flags::padded)) {
        if (payload.empty()) return wrongLength(h);
        pad = uint8_t(payload[0]);
        payload.remove_prefix(1);
    }
    if (payload.size() < fixed + pad)
        return frameError(ErrorCode::protocolError, typeOf(h) + " frame padding too long");
    return payload.substr(fixed, payload.size() - fixed - pad);
}

Result<void> checkSetting(const Setting& s) {
    // Only these three identifiers have range checks; any other identifier, known or not, passes
    // through unchanged.
    switch (SettingId(s.id)) {
    case SettingId::enablePush:
        if (s.value > 1)
            return frameError(ErrorCode::protocolError, "SETTINGS_ENABLE_PUSH of " + std::to_string(s.value));
        break;
    case SettingId::initialWindowSize:
        if (s.value > kMaxWindowSize)
            return frameError(ErrorCode::flowControlError,
                              "SETTINGS_INITIAL_WINDOW_SIZE of " + std::to_string(s.value));
        break;
    case SettingId::maxFrameSize:
        // The value must lie within 16384 to 16777215, the range RFC 7540 allows.
        if (s.value < kMaxFrameSize || s.value > kLargestMaxFrameSize)
            return frameError(ErrorCode::protocolError, "SETTINGS_MAX_FRAME_SIZE of " + std::to_string(s.value));
        break;
    default: break;
    }
    return {};
}

}  // namespace

std::string errorCodeName(uint32_t code) {
    // Codes 0 to 13 index the name table directly; anything larger prints in hex.
    if (code < errorNames.size()) return std::string(errorNames[code]);
    return "unknown error code " + hex(code);
}

std::string frameTypeName(uint8_t type) {
    if (type < typeNames.size()) return std::string(typeNames[type]);
    return hex(type);
}

FrameHeader readFrameHeader(std::string_view bytes) {
    ByteReader r(bytes.substr(0, kFrameHeaderSize));
    FrameHeader h;
    h.length = r.u24();
    h.type = r.u8();
    h.flags = r.u8();
    // Masking with kMaxStreamId drops the reserved high bit, so it never reaches the stream
    // number.
    h.stream = r.u32() & kMaxStreamId;
    return h;
}

Error frameError(ErrorCode code, std::string reason) { return peerFailure(std::move(reason), http2Code(code)); }

Result<std::string_view> readData(const FrameHeader& h, std::string_view payload) {
    if (h.stream == 0) return onStreamZero(h);
    return unpadded(h, payload, 0);
}

Result<std::string_view> readHeaders(const FrameHeader& h, std::string_view payload) {
    if (h.stream == 0) return onStreamZero(h);
    // The priority fields: a stream dependency and a weight.
    return unpadded(h, payload, h.has(flags::priority) ? 5 : 0);
}

Result<void> checkPriority(const FrameHeader& h, std::string_view payload) {
    if (h.stream == 0) return onStreamZero(h);
    if (payload.size() != 5) return wrongLength(h);
    return {};
}

Result<uint32_t> readRstStream(const FrameHeader& h, std::string_view payload) {
    if (h.stream == 0) return onStreamZero(h);
    if (payload.size() != 4) return wrongLength(h);
    return ByteReader(payload).u32();
}

Result<std::vector<Setting>> readSettings(const FrameHeader& h, std::string_view payload) {
    if (h.stream != 0) return offStreamZero(h);
    // An acknowledgement must be empty; otherwise the payload is whole 6-byte entries, each a
    // 16-bit identifier and a 32-bit value.
    if (h.has(flags::ack) ? !payload.empty() : payload.size() % 6 != 0) return wrongLength(h);
    std::vector<Setting> settings;
    ByteReader r(payload);
    while (!r.empty()) {
        Setting s;
        s.id = r.u16();
        s.value = r.u32();
        // The first value out of range fails the whole frame, and the entries read before it are
        // dropped.
        if (Result<void> checked = checkSetting(s); !checked) return checked.error();
        settings.push_back(s);
    }
    return settings;
}

Result<std::string_view> readPing(const FrameHeader& h, std::string_view payload) {
    if (h.stream != 0) return offStreamZero(h);
    if (payload.size() != 8) return wrongLength(h);
    return payload;
}

Result<GoAway> readGoAway(const FrameHeader& h, std::string_view payload) {
    if (h.stream != 0) return offStreamZero(h);
    if (payload.size() < 8) return wrongLength(h);
    ByteReader r(payload);
    GoAway g;
    // The debug text is a view into `payload`, so it is only valid while the caller's input is.
    g.lastStream = r.u32() & kMaxStreamId;
    g.code = r.u32();
    g.debug = text(r.rest());
    return g;
}

Result<uint32_t> readWindowUpdate(const FrameHeader& h, std::string_view payload) {
    // The stream number is not checked: stream 0 updates the connection window and any other
    // number updates that stream's window.
    if (payload.size() != 4) return wrongLength(h);
    // The reserved bit is dropped before the zero check, so an increment of 0x80000000 counts as 0
    // and fails.
    const uint32_t increment = ByteReader(payload).u32() & kMaxWindowSize;
    if (increment == 0) return frameError(ErrorCode::protocolError, "WINDOW_UPDATE with an increment of 0");
    return increment;
}

// No length check is made, so an empty fragment is accepted.
Result<std::string_view> readContinuation(const FrameHeader& h, std::string_view payload) {
    if (h.stream == 0) return onStreamZero(h);
    return payload;
}

void appendFrameHeader(std::string& out, uint32_t length, FrameType type, uint8_t flags, uint32_t stream) {
    ByteWriter w(out);
    w.u24(length);
    w.u8(uint8_t(type));
    w.u8(flags);
    w.u32(stream);
}

void appendSettings(std::string& out, std::span<const Setting> settings) {
    // Each setting takes 6 bytes, so the frame's length is six times the count.
    appendFrameHeader(out, uint32_t(settings.size() * 6), FrameType::settings, 0, 0);
    ByteWriter w(out);
    for (const Setting& s : settings) {
        w.u16(s.id);
        w.u32(s.value);
    }
}

void appendSettingsAck(std::string& out) { appendFrameHeader(out, 0, FrameType::settings, flags::ack, 0); }

void appendWindowUpdate(std::string& out, uint32_t stream, uint32_t increment) {
    appendFrameHeader(out, 4, FrameType::windowUpdate, 0, stream);
    ByteWriter(out).u32(increment);
}

void appendPingAck(std::string& out, std::string_view data) {
    // The acknowledgement echoes the peer's opaque data, and the length comes from that data.
    appendFrameHeader(out, uint32_t(data.size()), FrameType::ping, flags::ack, 0);
    out += data;
}

// The do-while writes one HEADERS frame even for an empty block. Example: 40000 bytes at 16384
// gives HEADERS(16384), then CONTINUATION(16384), then CONTINUATION(7232) with END_HEADERS.
// END_STREAM goes only on the first frame.
void appendHeaderBlock(std::string& out, uint32_t stream, std::string_view block, uint32_t maxFrameSize) {
    FrameType type = FrameType::headers;
    uint8_t first = flags::endStream;
    do {
        const std::string_view piece = block.substr(0, std::min<size_t>(block.size(), maxFrameSize));
        block.remove_prefix(piece.size());
        appendFrameHeader(out, uint32_t(piece.size()), type, first | (block.empty() ? flags::endHeaders : 0), stream);
        out += piece;
        type = FrameType::continuation;
        first = 0;
    } while (!block.empty());
}

void appendRstStream(std::string& out, uint32_t stream, ErrorCode code) {
    appendFrameHeader(out, 4, FrameType::rstStream, 0, stream);
    ByteWriter(out).u32(uint32_t(code));
}

void appendGoAway(std::string& out, uint32_t lastStream, ErrorCode code) {
    // The payload is always 8 bytes: the last stream and the code, with no debug data.
    appendFrameHeader(out, 8, FrameType::goAway, 0, 0);
    ByteWriter w(out);
    w.u32(lastStream);
    w.u32(uint32_t(code));
}

}  // namespace h2
