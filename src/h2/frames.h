// The HTTP/2 frame layer (RFC 7540, section 4 and 6) as a client needs it:
// the frame header, a checked reader for the payload of every frame type a
// server may send us, and writers for the frames a client sends. It keeps
// no state: the session decides what a frame means for the connection.
//
// Every reader checks the stream number, the length and the padding its
// frame type allows, and fails with RFC 7540's error code in Error::code
// and a short reason as the text. Frames longer than kMaxFrameSize are
// refused before their payload is read: we never announce a larger
// SETTINGS_MAX_FRAME_SIZE. PUSH_PROMISE payloads are never read, since
// push is switched off and the frame itself is the error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace h2 {

enum class FrameType : uint8_t {
    data = 0x0,
    headers = 0x1,
    priority = 0x2,
    rstStream = 0x3,
    settings = 0x4,
    pushPromise = 0x5,
    ping = 0x6,
    goAway = 0x7,
    windowUpdate = 0x8,
    continuation = 0x9,
};

enum class ErrorCode : uint32_t {
    noError = 0x0,
    protocolError = 0x1,
    internalError = 0x2,
    flowControlError = 0x3,
    settingsTimeout = 0x4,
    streamClosed = 0x5,
    frameSizeError = 0x6,
    refusedStream = 0x7,
    cancel = 0x8,
    compressionError = 0x9,
    connectError = 0xa,
    enhanceYourCalm = 0xb,
    inadequateSecurity = 0xc,
    http11Required = 0xd,
};

// "PROTOCOL_ERROR"; a code RFC 7540 does not define prints as
// "unknown error code 0x1f".
std::string errorCodeName(uint32_t code);
inline std::string errorCodeName(ErrorCode code) { return errorCodeName(uint32_t(code)); }
// A failure's code in the HTTP/2 code space, and back.
inline ProtocolCode http2Code(uint32_t code) { return {CodeSpace::http2, code}; }
inline ProtocolCode http2Code(ErrorCode code) { return http2Code(uint32_t(code)); }
inline ErrorCode errorCodeOf(const Error& e) { return ErrorCode(e.code.value); }
// "HEADERS"; a type RFC 7540 does not define prints as "0xb".
std::string frameTypeName(uint8_t type);

namespace flags {
inline constexpr uint8_t endStream = 0x1;
inline constexpr uint8_t ack = 0x1;
inline constexpr uint8_t endHeaders = 0x4;
inline constexpr uint8_t padded = 0x8;
inline constexpr uint8_t priority = 0x20;
}  // namespace flags

enum class SettingId : uint16_t {
    headerTableSize = 0x1,
    enablePush = 0x2,
    maxConcurrentStreams = 0x3,
    initialWindowSize = 0x4,
    maxFrameSize = 0x5,
    maxHeaderListSize = 0x6,
};

struct Setting {
    uint16_t id = 0;
    uint32_t value = 0;
};

inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr size_t kFrameHeaderSize = 9;
// The largest payload we accept: the default, which we never raise.
inline constexpr uint32_t kMaxFrameSize = 16384;
// The range RFC 7540 allows a peer's SETTINGS_MAX_FRAME_SIZE.
inline constexpr uint32_t kLargestMaxFrameSize = 16777215;
inline constexpr uint32_t kMaxWindowSize = 0x7fffffff;
inline constexpr uint32_t kMaxStreamId = 0x7fffffff;

struct FrameHeader {
    uint32_t length = 0;
    uint8_t type = 0;
    uint8_t flags = 0;
    uint32_t stream = 0;  // the reserved bit dropped

    bool has(uint8_t flag) const { return (flags & flag) != 0; }
    bool is(FrameType t) const { return type == uint8_t(t); }
};

// Reads the header from the first kFrameHeaderSize bytes of `bytes`.
FrameHeader readFrameHeader(std::string_view bytes);

// A frame's payload checks failed: `code` is the RFC 7540 error code.
Error frameError(ErrorCode code, std::string reason);

// The readers take the frame's header and exactly its payload.
// DATA: the data without padding.
Result<std::string_view> readData(const FrameHeader& h, std::string_view payload);
// HEADERS: the header block fragment, without padding or priority fields.
Result<std::string_view> readHeaders(const FrameHeader& h, std::string_view payload);
// PRIORITY: only checked, since a client has no use for it.
Result<void> checkPriority(const FrameHeader& h, std::string_view payload);
// RST_STREAM: the error code.
Result<uint32_t> readRstStream(const FrameHeader& h, std::string_view payload);
// SETTINGS: the parameters in order (none for an acknowledgement), the
// values with a range in RFC 7540 checked; at most kMaxFrameSize / 6.
Result<std::vector<Setting>> readSettings(const FrameHeader& h, std::string_view payload);
// PING: the 8 bytes of opaque data.
Result<std::string_view> readPing(const FrameHeader& h, std::string_view payload);
struct GoAway {
    uint32_t lastStream = 0;
    uint32_t code = 0;
    std::string_view debug;
};
Result<GoAway> readGoAway(const FrameHeader& h, std::string_view payload);
// WINDOW_UPDATE: the increment, never 0.
Result<uint32_t> readWindowUpdate(const FrameHeader& h, std::string_view payload);
// CONTINUATION: the header block fragment.
Result<std::string_view> readContinuation(const FrameHeader& h, std::string_view payload);

// Writers append whole frames to `out`.
void appendFrameHeader(std::string& out, uint32_t length, FrameType type, uint8_t flags, uint32_t stream);
void appendSettings(std::string& out, std::span<const Setting> settings);
void appendSettingsAck(std::string& out);
void appendWindowUpdate(std::string& out, uint32_t stream, uint32_t increment);
void appendPingAck(std::string& out, std::string_view data);
// A request's header block: one HEADERS frame with END_STREAM, since a
// client request here has no body, then CONTINUATION frames, each payload
// at most `maxFrameSize` bytes; END_HEADERS on the last.
void appendHeaderBlock(std::string& out, uint32_t stream, std::string_view block, uint32_t maxFrameSize);
void appendRstStream(std::string& out, uint32_t stream, ErrorCode code);
// A GOAWAY without debug data.
void appendGoAway(std::string& out, uint32_t lastStream, ErrorCode code);

}  // namespace h2
