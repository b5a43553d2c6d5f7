/*
 * Checks the HTTP/2 frame readers, writers and name tables against frames spelled out byte by byte
 * through the frame_bytes helpers. Each reader result is flattened by outcome into one line,
 * either the shown value or the error's code name and text, so a table row can give its expected
 * result as a plain string. readFrame picks the reader from the header's type byte and hands it
 * the bytes after the fixed-size header, so rows only need to build whole frames. The writer tests
 * compare the hex of what each append function adds to a string.
 */
#include "h2/frames.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "frame_bytes.h"

namespace h2 {
namespace {

using h2_test::frame;
using h2_test::hex;
using h2_test::unhex;

// On failure this gives the error's code name, a colon and the error text; otherwise it gives
// whatever the show callback makes of the value. The Readers rows expect exactly this form.
template <class T, class Show>
std::string outcome(const Result<T>& r, Show show) {
    if (!r) return errorCodeName(errorCodeOf(r.error())) + ": " + r.error().text;
    return show(*r);
}

std::string showFragment(std::string_view bytes) { return "bytes=" + hex(bytes); }

// Reads one whole frame with the reader of its type.
std::string readFrame(std::string_view bytes) {
    // The payload is every byte after the header, and the header's length field is never compared
    // with it, so each row's frame must carry exactly its payload, which frame() provides.
    const FrameHeader h = readFrameHeader(bytes);
    const std::string_view payload = bytes.substr(kFrameHeaderSize);
    // A type with no case here, such as PUSH_PROMISE (5) or any unknown byte, falls to the default
    // and yields "no reader".
    switch (FrameType(h.type)) {
    case FrameType::data: return outcome(readData(h, payload), showFragment);
    case FrameType::headers: return outcome(readHeaders(h, payload), showFragment);
    case FrameType::continuation: return outcome(readContinuation(h, payload), showFragment);
    case FrameType::ping: return outcome(readPing(h, payload), showFragment);
    case FrameType::priority: {
        // PRIORITY is only checked and not parsed, so success prints "ok", and a failure takes the
        // same code-and-text form that outcome uses.
        const Result<void> r = checkPriority(h, payload);
        return r ? "ok" : errorCodeName(errorCodeOf(r.error())) + ": " + r.error().text;
    }
    case FrameType::rstStream:
        return outcome(readRstStream(h, payload), [](uint32_t code) { return "code=" + std::to_string(code); });
    case FrameType::windowUpdate:
        return outcome(readWindowUpdate(h, payload), [](uint32_t n) { return "increment=" + std::to_string(n); });
    case FrameType::goAway:
        return outcome(readGoAway(h, payload), [](const GoAway& g) {
            return "last=" + std::to_string(g.lastStream) + " code=" + std::to_string(g.code) +
                   " debug=" + std::string(g.debug);
        });
    case FrameType::settings:
        return outcome(readSettings(h, payload), [](const std::vector<Setting>& settings) {
            std::string out = "settings=";
            for (const Setting& s : settings) out += std::to_string(s.id) + ":" + std::to_string(s.value) + " ";
            return out;
        });
    default: return "no reader";
    }
}

// Codes past 0xd, including one far past it, fall back to a text that names the code in lowercase
// hex.
TEST(Frames, ErrorCodeNames) {
    // clang-format off
    const std::vector<std::pair<uint32_t, std::string>> rows{
        {0x0, "NO_ERROR"},           {0x1, "PROTOCOL_ERROR"},      {0x2, "INTERNAL_ERROR"},
        {0x3, "FLOW_CONTROL_ERROR"}, {0x4, "SETTINGS_TIMEOUT"},    {0x5, "STREAM_CLOSED"},
        {0x6, "FRAME_SIZE_ERROR"},   {0x7, "REFUSED_STREAM"},      {0x8, "CANCEL"},
        {0x9, "COMPRESSION_ERROR"},  {0xa, "CONNECT_ERROR"},       {0xb, "ENHANCE_YOUR_CALM"},
        {0xc, "INADEQUATE_SECURITY"}, {0xd, "HTTP_1_1_REQUIRED"},  {0xe, "unknown error code 0xe"},
        {0xdeadbeef, "unknown error code 0xdeadbeef"},
    };
    // clang-format on
    for (const auto& [code, name] : rows) EXPECT_EQ(errorCodeName(code), name) << code;
}

TEST(Frames, TypeNames) {
    const std::vector<std::pair<uint8_t, std::string>> rows{
        {0x0, "DATA"},          {0x1, "HEADERS"},      {0x2, "PRIORITY"}, {0x3, "RST_STREAM"},
        {0x4, "SETTINGS"},      {0x5, "PUSH_PROMISE"}, {0x6, "PING"},     {0x7, "GOAWAY"},
        {0x8, "WINDOW_UPDATE"}, {0x9, "CONTINUATION"}, {0xa, "0xa"},      {0xff, "0xff"},
    };
    // Type bytes past 0x9 come back as their lowercase hex. The byte is widened to int in the
    // failure message so that it prints as a number and not as a character.
    for (const auto& [type, name] : rows) EXPECT_EQ(frameTypeName(type), name) << int(type);
}

TEST(Frames, HeaderFields) {
    // Traced: the first three bytes give length 0xabcdef, then type 9 and flags 0x2d. The stream
    // word 0xfffffffe has its top bit cleared, giving 0x7ffffffe.
    const FrameHeader h = readFrameHeader(unhex("ab cd ef 09 2d ff ff ff fe"));
    EXPECT_EQ(h.length, 0xabcdefu);
    EXPECT_EQ(h.type, 9);
    EXPECT_EQ(h.flags, 0x2d);
    EXPECT_EQ(h.stream, 0x7ffffffeu) << "the reserved bit is dropped";
    // 0x2d has the 0x04 bit set and the 0x02 bit clear, and the two has() checks tell these apart.
    EXPECT_TRUE(h.has(flags::endHeaders));
    EXPECT_FALSE(h.has(0x02));
}

struct ReadRow {
    std::string name;
    std::string frame;
    std::string outcome;
};

TEST(Frames, Readers) {
    // padLength3 is the pad-length byte for the padded rows, which use flag 0x8. priorityFields
    // are the five bytes a PRIORITY frame holds and a HEADERS frame carries under flag 0x20.
    const std::string padLength3 = unhex("03");
    const std::string priorityFields = unhex("80 00 00 01 0f");
    // A pad-length byte followed by three pad bytes is accepted even when no data is left. A pad
    // length that reaches past the payload is a PROTOCOL_ERROR, and a padded frame with no room
    // for its length byte is a FRAME_SIZE_ERROR. WINDOW_UPDATE and GOAWAY drop the reserved top
    // bit, so ff ff ff ff reads as 2147483647, while 80 00 00 00 reads as an increment of 0 and is
    // refused.
    const std::vector<ReadRow> rows{
        {"DATA", frame(0, 1, 1, "hi"), "bytes=6869"},
        {"DATA empty", frame(0, 0, 1, ""), "bytes="},
        {"DATA padded", frame(0, 8, 1, padLength3 + "hi" + std::string(3, '\0')), "bytes=6869"},
        {"DATA padded with nothing but padding", frame(0, 8, 3, padLength3 + std::string(3, '\0')), "bytes="},
        {"DATA padding as long as the payload", frame(0, 8, 1, padLength3 + "hi"),
         "PROTOCOL_ERROR: DATA frame padding too long"},
        {"DATA padded without its length byte", frame(0, 8, 1, ""), "FRAME_SIZE_ERROR: DATA frame of 0 bytes"},
        {"DATA on stream 0", frame(0, 0, 0, "hi"), "PROTOCOL_ERROR: DATA frame on stream 0"},
        {"HEADERS", frame(1, 4, 1, "\x88"), "bytes=88"},
        {"HEADERS with priority", frame(1, 0x24, 1, priorityFields + "\x88"), "bytes=88"},
        {"HEADERS padded with priority", frame(1, 0x2c, 1, padLength3 + priorityFields + "\x88" + "pad"), "bytes=88"},
        {"HEADERS priority cut short", frame(1, 0x24, 1, "\x80\x00\x00"),
         "PROTOCOL_ERROR: HEADERS frame padding too long"},
        {"HEADERS on stream 0", frame(1, 4, 0, "\x88"), "PROTOCOL_ERROR: HEADERS frame on stream 0"},
        {"CONTINUATION", frame(9, 4, 5, "\x88"), "bytes=88"},
        {"CONTINUATION on stream 0", frame(9, 4, 0, "\x88"), "PROTOCOL_ERROR: CONTINUATION frame on stream 0"},
        {"PRIORITY", frame(2, 0, 1, priorityFields), "ok"},
        {"PRIORITY too long", frame(2, 0, 1, priorityFields + "x"), "FRAME_SIZE_ERROR: PRIORITY frame of 6 bytes"},
        {"PRIORITY on stream 0", frame(2, 0, 0, priorityFields), "PROTOCOL_ERROR: PRIORITY frame on stream 0"},
        {"RST_STREAM", frame(3, 0, 1, unhex("00 00 00 02")), "code=2"},
        {"RST_STREAM short", frame(3, 0, 1, unhex("00 00 02")), "FRAME_SIZE_ERROR: RST_STREAM frame of 3 bytes"},
        {"RST_STREAM on stream 0", frame(3, 0, 0, unhex("00 00 00 02")),
         "PROTOCOL_ERROR: RST_STREAM frame on stream 0"},
        {"SETTINGS", frame(4, 0, 0, unhex("0003 00000064 0004 7fffffff 0005 00ffffff 0002 00000001 00ff ffffffff")),
         "settings=3:100 4:2147483647 5:16777215 2:1 255:4294967295 "},
        {"SETTINGS empty", frame(4, 0, 0, ""), "settings="},
        {"SETTINGS ack", frame(4, 1, 0, ""), "settings="},
        {"SETTINGS ack with a payload", frame(4, 1, 0, unhex("0003 00000064")),
         "FRAME_SIZE_ERROR: SETTINGS frame of 6 bytes"},
        {"SETTINGS not a multiple of 6", frame(4, 0, 0, unhex("0003 000000")),
         "FRAME_SIZE_ERROR: SETTINGS frame of 5 bytes"},
        {"SETTINGS on a stream", frame(4, 0, 1, ""), "PROTOCOL_ERROR: SETTINGS frame on stream 1"},
        {"SETTINGS_ENABLE_PUSH of 2", frame(4, 0, 0, unhex("0002 00000002")),
         "PROTOCOL_ERROR: SETTINGS_ENABLE_PUSH of 2"},
        {"SETTINGS_INITIAL_WINDOW_SIZE too large", frame(4, 0, 0, unhex("0004 80000000")),
         "FLOW_CONTROL_ERROR: SETTINGS_INITIAL_WINDOW_SIZE of 2147483648"},
        {"SETTINGS_MAX_FRAME_SIZE too small", frame(4, 0, 0, unhex("0005 00003fff")),
         "PROTOCOL_ERROR: SETTINGS_MAX_FRAME_SIZE of 16383"},
        {"SETTINGS_MAX_FRAME_SIZE too large", frame(4, 0, 0, unhex("0005 01000000")),
         "PROTOCOL_ERROR: SETTINGS_MAX_FRAME_SIZE of 16777216"},
        {"PING", frame(6, 0, 0, "12345678"), "bytes=3132333435363738"},
        {"PING short", frame(6, 0, 0, "1234567"), "FRAME_SIZE_ERROR: PING frame of 7 bytes"},
        {"PING on a stream", frame(6, 0, 3, "12345678"), "PROTOCOL_ERROR: PING frame on stream 3"},
        {"GOAWAY", frame(7, 0, 0, unhex("80 00 00 05 00 00 00 0b") + "calm"), "last=5 code=11 debug=calm"},
        {"GOAWAY without debug data", frame(7, 0, 0, unhex("00 00 00 00 00 00 00 00")), "last=0 code=0 debug="},
        {"GOAWAY short", frame(7, 0, 0, unhex("00 00 00 00 00 00 00")), "FRAME_SIZE_ERROR: GOAWAY frame of 7 bytes"},
        {"GOAWAY on a stream", frame(7, 0, 1, unhex("00 00 00 00 00 00 00 00")),
         "PROTOCOL_ERROR: GOAWAY frame on stream 1"},
        {"WINDOW_UPDATE", frame(8, 0, 0, unhex("ff ff ff ff")), "increment=2147483647"},
        {"WINDOW_UPDATE on a stream", frame(8, 0, 7, unhex("00 00 00 01")), "increment=1"},
        {"WINDOW_UPDATE of 0", frame(8, 0, 1, unhex("80 00 00 00")),
         "PROTOCOL_ERROR: WINDOW_UPDATE with an increment of 0"},
        {"WINDOW_UPDATE long", frame(8, 0, 0, unhex("00 00 00 01 00")),
         "FRAME_SIZE_ERROR: WINDOW_UPDATE frame of 5 bytes"},
    };
    // Each row's name is streamed on failure so the failing frame can be told apart.
    for (const ReadRow& r : rows) EXPECT_EQ(readFrame(r.frame), r.outcome) << r.name;
}

TEST(Frames, Writers) {
    std::string out;
    const std::vector<Setting> settings{{2, 0}, {4, 4194304}};
    // Two settings of six bytes each give the 12-byte (0x0c) length, with type 4, no flags and
    // stream 0. Each id then follows as two bytes and each value as four, so 4194304 becomes
    // 0x400000.
    appendSettings(out, settings);
    // clang-format off
    EXPECT_EQ(hex(out), "00000c040000000000" "000200000000" "000400400000");
    // clang-format on
    // clang-format off
    const std::vector<std::pair<std::function<void(std::string&)>, std::string>> rows{
        {appendSettingsAck, "000000040100000000"},
        {[](std::string& o) { appendWindowUpdate(o, 3, 1073741824); }, "000004080000000003" "40000000"},
        {[](std::string& o) { appendPingAck(o, "12345678"); }, "000008060100000000" "3132333435363738"},
        {[](std::string& o) { appendRstStream(o, 5, ErrorCode::cancel); }, "000004030000000005" "00000008"},
        {[](std::string& o) { appendGoAway(o, 0, ErrorCode::protocolError); },
         "000008070000000000" "00000000" "00000001"},
    };
    // clang-format on
    for (const auto& [write, bytes] : rows) {
        // out is reused across rows and must be cleared first, because every writer appends to it.
        out.clear();
        // Traced: 1073741824 is written as 0x40000000 on stream 3. The PING ack echoes its eight
        // bytes with flag 0x1. CANCEL goes out as code 8 and PROTOCOL_ERROR as code 1.
        write(out);
        EXPECT_EQ(hex(out), bytes);
    }
}

TEST(Frames, HeaderBlockSplitAtTheFrameSize) {
    struct Row {
        std::string block;
        uint32_t maxFrameSize;
        std::string bytes;
    };
    // An empty block still yields one HEADERS frame, with flags 0x05. A block exactly the frame
    // size also fits in one frame. Twelve bytes at size 5 split into 5 + 5 + 2: the HEADERS frame
    // keeps only 0x01, the CONTINUATION frames (type 9) follow on the same stream, and only the
    // last one carries 0x04.
    const std::vector<Row> rows{
        {"", 16384, "000000010500000001"},
        {"abcde", 5, "000005010500000001" + hex("abcde")},
        {"abcdefghijkl", 5,
         "000005010100000001" + hex("abcde") + "000005090000000001" + hex("fghij") + "000002090400000001" + hex("kl")},
    };
    for (const Row& r : rows) {
        std::string out;
        // Every row writes on stream 1, matching the 00000001 stream word in each expected frame.
        appendHeaderBlock(out, 1, r.block, r.maxFrameSize);
        EXPECT_EQ(hex(out), r.bytes) << r.block;
    }
}

}  // namespace
}  // namespace h2
