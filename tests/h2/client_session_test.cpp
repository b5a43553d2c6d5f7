/*
 * Tests a ClientSession acting as an HTTP/2 client against server frames built by hand, checking
 * both the events it reports and the frames it writes back. The converse harness starts a session
 * and opens streams. It then feeds the server's bytes in the chunks an arrivals list gives,
 * collecting takeEvents() and output() after each feed and calling written() so the next read
 * shows only new frames. Table tests render all of that as one line and compare it for each way of
 * splitting the input. The remaining tests call the session directly to check the preface, HPACK
 * request encoding, stream limits, flow-control refills, header-block bounds and the output bound
 * of one feed.
 */
#include "h2/client_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../http/feed_ways.h"
#include "base/byte_reader.h"
#include "frame_bytes.h"
#include "h2/hpack_decoder.h"
#include "h2/hpack_encoder.h"

namespace h2 {
namespace {

using h2_test::frame;
using h2_test::hex;
using h2_test::unhex;

// A server's header block in a form that needs no table: each field a
// literal without indexing, with a new name.
std::string literalBlock(const std::vector<Field>& fields) {
    // Each field is encoded with the zero prefix byte, so the decoder never adds an entry and
    // tests can reuse blocks without caring about dynamic-table state.
    std::string out;
    for (const Field& f : fields) {
        out += '\0';
        writeHpackString(f.name, out);
        writeHpackString(f.value, out);
    }
    return out;
}

// The frames a session wrote, one short text each.
std::string describeOutput(std::string_view bytes) {
    std::string out;
    // A trailing run shorter than a frame header is ignored rather than read past its end.
    while (bytes.size() >= kFrameHeaderSize) {
        const FrameHeader h = readFrameHeader(bytes);
        // substr clamps to the bytes left, so a frame whose length runs past the end is consumed
        // as far as it goes instead of overrunning.
        const std::string_view payload = bytes.substr(kFrameHeaderSize, h.length);
        bytes.remove_prefix(kFrameHeaderSize + payload.size());
        ByteReader r(payload);
        std::string text = frameTypeName(h.type) + " " + std::to_string(h.stream);
        switch (FrameType(h.type)) {
        // A SETTINGS ack shows as " ack"; any other SETTINGS frame shows its payload in hex.
        case FrameType::settings: text += h.has(flags::ack) ? " ack" : " " + hex(payload); break;
        case FrameType::windowUpdate: text += " +" + std::to_string(r.u32()); break;
        // The raw flags number is printed, so an answered PING shows as ack=1 in the expectations.
        case FrameType::ping: text += " ack=" + std::to_string(h.flags) + " " + std::string(payload); break;
        case FrameType::rstStream: text += " " + errorCodeName(r.u32()); break;
        case FrameType::goAway: {
            const uint32_t last = r.u32();
            text += " last=" + std::to_string(last) + " " + errorCodeName(r.u32());
            break;
        }
        default: text += " flags=" + std::to_string(h.flags) + " " + hex(payload); break;
        }
        // Frames are joined with ", ", which is the shape the expected outcome strings use.
        out += (out.empty() ? "" : ", ") + text;
    }
    return out;
}

// Turns one event into the text used in outcome strings; a head with no content-length shows
// len=-1 in the expectations.
std::string describe(const Event& e) {
    const std::string id = std::to_string(e.stream);
    switch (e.kind) {
    case Event::Kind::head: {
        std::string text = "head " + id + " " + std::to_string(e.head.status) +
                           " len=" + std::to_string(e.head.contentLength) + " gzip=" + std::to_string(e.head.gzip) +
                           " {";
        // The expectations show names in the map's capitalised form (content-type is reported as
        // Content-Type), not in the lower case of the wire.
        for (const http::HeaderMap::Field f : e.head.header.fields())
            text += std::string(f.name) + ": " + std::string(f.value) + ";";
        return text + "}";
    }
    case Event::Kind::data: return "data " + id + " " + std::string(e.data);
    case Event::Kind::end: return "end " + id;
    case Event::Kind::failed:
        // Streams a GOAWAY releases for retry carry the sendElsewhere disposition; that is the
        // only case that adds the marker.
        return "failed " + id + ": " + e.error.text +
               (e.disposition == Disposition::sendElsewhere ? " (send elsewhere)" : "");
    case Event::Kind::log: return "log: " + e.text;
    }
    return "?";
}

// With acceptGzip false the request carries no accept-encoding field, as RequestHeaders checks.
Request request(bool acceptGzip = true) {
    return {.authority = "example.com", .path = "/api/x", .acceptGzip = acceptGzip};
}

// Plays the server: `input` arrives as `arrivals` says after the session has
// started and opened `streams` streams; the connection ends after it when
// `ends`. The outcome lists the events and then the frames written.
std::string converse(std::string_view input, const std::vector<size_t>& arrivals, int streams, bool ends,
                     bool acceptGzip = true) {
    // A fresh session per call, so each arrivals split starts from the same state.
    ClientSession session;
    session.start();
    for (int i = 0; i < streams; ++i) session.openStream(request(acceptGzip));
    // Drops the preface, SETTINGS and request HEADERS, so `sent` holds only what the input
    // provoked.
    session.written();
    std::vector<std::string> events;
    std::string sent;
    size_t pos = 0;
    ClientSession::Status status = ClientSession::Status::open;
    // Each arrival is the end position of the input available so far. For example, with input of
    // 30 bytes and arrivals {9, 30}, the session is first offered bytes 0 to 9, then the rest from
    // wherever it stopped.
    for (const size_t arrived : arrivals) {
        size_t used = 0;
        // The session may use less than it is offered, either because a frame is still partial or
        // because output hit its limit. It is fed again while it stays open and still makes
        // progress, and bytes left over wait for the next arrival.
        do {
            // End of input is signalled only with the last arrival, and only for rows where the
            // connection ends.
            status = session.feed(input.substr(pos, arrived - pos), ends && arrived == input.size(), used);
            pos += used;
            for (const Event& e : session.takeEvents()) events.push_back(describe(e));
            sent += session.output();
            session.written();
        } while (status == ClientSession::Status::open && used > 0);
        // Once closed, later arrivals are not offered at all.
        if (status == ClientSession::Status::closed) break;
    }
    std::string out;
    for (const std::string& e : events) out += e + "; ";
    out += "| sent: " + describeOutput(sent);
    if (status == ClientSession::Status::closed) out += " | closed";
    return out;
}

// An empty SETTINGS frame (type 4, stream 0). Every row that passes begins with it, because the
// session rejects any other first frame, and its ack shows as "SETTINGS 0 ack".
const std::string serverSettings = frame(4, 0, 0, "");

// Type 1 is HEADERS; its block uses literals only, so the session's decoder table stays empty.
std::string headers(uint32_t stream, uint8_t flags, const std::vector<Field>& fields) {
    return frame(1, flags, stream, literalBlock(fields));
}

std::string data(uint32_t stream, uint8_t flags, std::string_view bytes) { return frame(0, flags, stream, bytes); }

constexpr uint8_t endHeaders = flags::endHeaders;
constexpr uint8_t endAll = flags::endHeaders | flags::endStream;

const std::vector<Field> ok{{":status", "200"}, {"content-type", "text/plain"}};

// `streams` is how many requests are opened before the input; `ends` says whether the connection
// closes right after the input.
struct Row {
    std::string name;
    int streams;
    bool ends;
    std::string input;
    std::string outcome;
};

// Each row goes to expectEveryWay, whose callback gets the input and an arrivals list; the row's
// outcome is the text converse must produce.
void expectRows(const std::vector<Row>& rows, bool acceptGzip = true) {
    for (const Row& r : rows) {
        testing_feed::expectEveryWay(r.name, r.input, r.outcome, [&](std::string_view in, const auto& arrivals) {
            return converse(in, arrivals, r.streams, r.ends, acceptGzip);
        });
    }
}

// The expected bytes are the preface, then a SETTINGS frame of 0x12 = 18 bytes holding three
// 6-byte settings, then a WINDOW_UPDATE (type 8) on stream 0 of 0x40000000 = 1073741824. That
// increment is the 1073741824 added to 65535 in ConnectionWindowToppedUpBelowHalf.
TEST(ClientSession, StartBytes) {
    ClientSession session;
    session.start();
    EXPECT_EQ(hex(session.output()), hex("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                                         "000012040000000000"
                                         "000200000000"
                                         "000400400000"
                                         "000600a00000"
                                         "000004080000000000"
                                         "40000000");
}

TEST(ClientSession, OutputTakenWhole) {
    ClientSession session;
    session.start();
    const std::string started(session.output());
    std::string taken = "written before";
    // takeOutput replaces the string's old contents instead of appending to them, and it leaves
    // the session's output empty.
    session.takeOutput(taken);
    EXPECT_EQ(hex(taken), hex(started)) << "what was written before is dropped";
    EXPECT_EQ(session.output(), "");
    session.openStream(request(true));
    // Only the HEADERS frame written since the last take comes back, not the preface again.
    session.takeOutput(taken);
    const FrameHeader h = readFrameHeader(taken);
    EXPECT_EQ(FrameType(h.type), FrameType::headers);
    EXPECT_EQ(taken.size(), kFrameHeaderSize + h.length) << "only what came after";
}

// The fields a block decodes to, one "name: value" a line.
std::string decodeBlock(HpackDecoder& decoder, std::string_view frameBytes) {
    // The payload after the 9-byte header is fed as a complete block, so this only suits blocks
    // that fit in one frame. The decoder persists across calls so its table tracks the session's
    // encoder.
    std::vector<Field> fields;
    size_t used = 0;
    EXPECT_EQ(decoder.feed(frameBytes.substr(kFrameHeaderSize), true, used, fields), HpackDecoder::Status::done);
    std::string out;
    for (const Field& f : fields) out += f.name + ": " + f.value + "\n";
    return out;
}

TEST(ClientSession, RequestHeaders) {
    ClientSession session;
    session.start();
    // Clears the preface so output() below starts with the first request's HEADERS frame.
    session.written();
    http::HeaderMap own;
    own.add("Authorization", "Basic dTpw");
    own.add("Referer", "https://example.com/");
    Request r = request();
    // Extra fields come from a HeaderMap the request points to; the decoded block shows their
    // names in lower case, after the pseudo headers.
    r.fields = &own;
    // Client stream IDs are odd and rise by two: 1, then 3, then 5.
    EXPECT_EQ(session.openStream(r), 1u);
    HpackDecoder server;
    const std::string first(session.output());
    const FrameHeader h = readFrameHeader(first);
    EXPECT_TRUE(h.is(FrameType::headers) && h.stream == 1 && h.length + kFrameHeaderSize == first.size());
    // A GET with no body, so one frame carries both END_STREAM and END_HEADERS.
    EXPECT_EQ(h.flags, flags::endStream | flags::endHeaders);
    EXPECT_EQ(
        decodeBlock(server, first),
        ":authority: example.com\n:method: GET\n:path: /api/x\n:scheme: https\n"
        "authorization: Basic dTpw\nreferer: https://example.com/\naccept-encoding: gzip\nuser-agent: relay/2.0\n");
    session.written();
    // The same request without its own fields: every field now an index,
    // the dynamic table's newest entry (62) the user agent, then
    // accept-encoding, referer, authorization, path and authority (67).
    EXPECT_EQ(session.openStream(request()), 3u);
    const std::string second(session.output());
    // clang-format off
    EXPECT_EQ(hex(second), "000006010500000003" "c3" "82" "c2" "87" "bf" "be");
    // clang-format on
    EXPECT_EQ(decodeBlock(server, second),
              ":authority: example.com\n:method: GET\n:path: /api/x\n:scheme: https\n"
              "accept-encoding: gzip\nuser-agent: relay/2.0\n");
    session.written();
    // Without gzip, accept-encoding drops out of the block.
    EXPECT_EQ(session.openStream(request(false)), 5u);
    EXPECT_EQ(decodeBlock(server, session.output()),
              ":authority: example.com\n:method: GET\n:path: /api/x\n:scheme: https\nuser-agent: relay/2.0\n");
}

// Responses fed whole or split, all expected to produce the same events.
TEST(ClientSession, Responses) {
    // When gzip is decoded, the head reports len=-1 and drops Content-Encoding and Content-Length,
    // since the body that follows is no longer the length the server gave. That happens only for
    // an exact lower-case "gzip" on a request that asked for it. The rows also show that 100 heads
    // are skipped while 103 counts as final, that padding and its length byte are stripped from
    // DATA, and that trailers end the stream without appearing in any event.
    const std::vector<Field> gzipped{{":status", "200"}, {"content-encoding", "gzip"}, {"content-length", "10"}};
    // clang-format off
    expectRows({
        {"a head and a body", 1, false,
         serverSettings + headers(1, endHeaders, ok) + data(1, 0, "hello") + data(1, flags::endStream, ""),
         "head 1 200 len=-1 gzip=0 {Content-Type: text/plain;}; data 1 hello; end 1; | sent: SETTINGS 0 ack"},
        {"a head that ends the stream", 1, false, serverSettings + headers(1, endAll, ok),
         "head 1 200 len=-1 gzip=0 {Content-Type: text/plain;}; end 1; | sent: SETTINGS 0 ack"},
        {"100 skipped as often as it comes", 1, false,
         serverSettings + headers(1, endHeaders, {{":status", "100"}}) + headers(1, endHeaders, {{":status", "100"}}) +
             headers(1, endAll, {{":status", "204"}}),
         "head 1 204 len=-1 gzip=0 {}; end 1; | sent: SETTINGS 0 ack"},
        {"103 is the final answer", 1, false, serverSettings + headers(1, endAll, {{":status", "103"}}),
         "head 1 103 len=-1 gzip=0 {}; end 1; | sent: SETTINGS 0 ack"},
        {"a block split into CONTINUATION frames", 1, false,
         serverSettings + frame(1, 0, 1, literalBlock(ok).substr(0, 5)) + frame(9, 0, 1, literalBlock(ok).substr(5, 9)) +
             frame(9, flags::endHeaders, 1, literalBlock(ok).substr(14)) + data(1, flags::endStream, "x"),
         "head 1 200 len=-1 gzip=0 {Content-Type: text/plain;}; data 1 x; end 1; | sent: SETTINGS 0 ack"},
        {"padded DATA and trailers", 1, false,
         serverSettings + headers(1, endHeaders, {{":status", "200"}, {"content-length", "2"}}) +
             data(1, flags::padded, std::string("\x02hi\0\0", 5)) + headers(1, endAll, {{"grpc-status", "0"}}),
         "head 1 200 len=2 gzip=0 {Content-Length: 2;}; data 1 hi; end 1; | sent: SETTINGS 0 ack"},
        {"gzip decoded when exactly gzip", 1, false, serverSettings + headers(1, endHeaders, gzipped),
         "head 1 200 len=-1 gzip=1 {}; | sent: SETTINGS 0 ack"},
        {"GZIP in capitals is not decoded", 1, false,
         serverSettings + headers(1, endHeaders, {{":status", "200"}, {"content-encoding", "GZIP"}, {"content-length", "10"}}),
         "head 1 200 len=10 gzip=0 {Content-Encoding: GZIP;Content-Length: 10;}; | sent: SETTINGS 0 ack"},
        {"two streams interleaved", 2, false,
         serverSettings + headers(3, endHeaders, ok) + headers(1, endAll, {{":status", "404"}}) +
             data(3, flags::endStream, "three"),
         "head 3 200 len=-1 gzip=0 {Content-Type: text/plain;}; head 1 404 len=-1 gzip=0 {}; end 1; data 3 three; "
         "end 3; | sent: SETTINGS 0 ack"},
    });
    // clang-format on
    expectRows({{"gzip not asked for", 1, false, serverSettings + headers(1, endHeaders, gzipped),
                 "head 1 200 len=10 gzip=0 {Content-Encoding: gzip;Content-Length: 10;}; | sent: SETTINGS 0 ack"}},
               false);
}

TEST(ClientSession, StreamFailures) {
    // Shared prefix for rows that need the response head already read.
    const std::string head = serverSettings + headers(1, endHeaders, ok);
    // Malformed heads, DATA before the head, a 100 with END_STREAM, trailers without END_STREAM
    // and a zero stream WINDOW_UPDATE each fail only their stream, and the session answers with
    // RST_STREAM PROTOCOL_ERROR. A reset from the server fails the stream with its code but gets
    // no reset back. Frames arriving for a stream that has already ended are dropped without an
    // event.
    expectRows({
        {"missing status", 1, false, serverSettings + headers(1, endAll, {{"content-type", "text/plain"}}),
         "failed 1: missing status pseudo header; | sent: SETTINGS 0 ack, RST_STREAM 1 PROTOCOL_ERROR"},
        {"non-numeric status", 1, false, serverSettings + headers(1, endAll, {{":status", "2x0"}}),
         "failed 1: malformed non-numeric status pseudo header; | sent: SETTINGS 0 ack, RST_STREAM 1 PROTOCOL_ERROR"},
        {"empty status", 1, false, serverSettings + headers(1, endAll, {{":status", ""}}),
         "failed 1: malformed non-numeric status pseudo header; | sent: SETTINGS 0 ack, RST_STREAM 1 PROTOCOL_ERROR"},
        {"reset before the head", 1, false, serverSettings + frame(3, 0, 1, unhex("00000002")),
         "failed 1: stream error: stream ID 1; INTERNAL_ERROR; | sent: SETTINGS 0 ack"},
        {"reset in the body", 1, false, head + data(1, 0, "ab") + frame(3, 0, 1, unhex("00000001")),
         "head 1 200 len=-1 gzip=0 {Content-Type: text/plain;}; data 1 ab; "
         "failed 1: stream error: stream ID 1; PROTOCOL_ERROR; | sent: SETTINGS 0 ack"},
        {"reset with an unknown code", 1, false, serverSettings + frame(3, 0, 1, unhex("000000ff")),
         "failed 1: stream error: stream ID 1; unknown error code 0xff; | sent: SETTINGS 0 ack"},
        {"DATA before the head", 1, false, serverSettings + data(1, 0, "x"),
         "failed 1: stream error: stream ID 1; PROTOCOL_ERROR; | sent: SETTINGS 0 ack, RST_STREAM 1 PROTOCOL_ERROR"},
        {"a 100 that ends the stream", 1, false, serverSettings + headers(1, endAll, {{":status", "100"}}),
         "failed 1: stream error: stream ID 1; PROTOCOL_ERROR; | sent: SETTINGS 0 ack, RST_STREAM 1 PROTOCOL_ERROR"},
        {"trailers that do not end the stream", 1, false, head + headers(1, endHeaders, {{"x", "y"}}),
         "head 1 200 len=-1 gzip=0 {Content-Type: text/plain;}; failed 1: stream error: stream ID 1; PROTOCOL_ERROR; "
         "| sent: SETTINGS 0 ack, RST_STREAM 1 PROTOCOL_ERROR"},
        {"WINDOW_UPDATE of 0 on a stream", 1, false, serverSettings + frame(8, 0, 1, unhex("00000000")),
         "failed 1: stream error: stream ID 1; PROTOCOL_ERROR; | sent: SETTINGS 0 ack, RST_STREAM 1 PROTOCOL_ERROR"},
        {"frames for a stream ended are dropped", 1, false,
         serverSettings + headers(1, endAll, ok) + data(1, 0, "late") + frame(3, 0, 1, unhex("00000008")) +
             headers(1, endAll, ok),
         "head 1 200 len=-1 gzip=0 {Content-Type: text/plain;}; end 1; | sent: SETTINGS 0 ack"},
    });
}

TEST(ClientSession, ConnectionFrames) {
    // PING (type 6) comes back with the ack flag and the same 8 bytes, every non-ack SETTINGS gets
    // an ack, and WINDOW_UPDATE on stream 0 or 1 is taken silently. PRIORITY (type 2) needs a
    // 5-byte payload: five bytes are logged and ignored, while four bytes reset the stream with
    // FRAME_SIZE_ERROR.
    expectRows({
        {"PING answered with its data", 0, false, serverSettings + frame(6, 0, 0, "pingpong"),
         "| sent: SETTINGS 0 ack, PING 0 ack=1 pingpong"},
        {"a PING ack is not answered", 0, false, serverSettings + frame(6, 1, 0, "pingpong"), "| sent: SETTINGS 0 ack"},
        {"every SETTINGS acked, an ack not", 0, false,
         serverSettings + frame(4, 0, 0, unhex("0003 00000064 0001 00000000")) + frame(4, 1, 0, ""),
         "| sent: SETTINGS 0 ack, SETTINGS 0 ack"},
        {"PRIORITY and unknown types logged and ignored", 1, false,
         serverSettings + frame(2, 0, 1, unhex("0000000010")) + frame(0x0b, 0, 0, "?") + headers(1, endAll, ok),
         "log: http2: ignored frame of type PRIORITY; log: http2: ignored frame of type 0xb; "
         "head 1 200 len=-1 gzip=0 {Content-Type: text/plain;}; end 1; | sent: SETTINGS 0 ack"},
        {"a PRIORITY of the wrong size resets its stream", 1, false, serverSettings + frame(2, 0, 1, unhex("00000000")),
         "failed 1: stream error: stream ID 1; FRAME_SIZE_ERROR; | sent: SETTINGS 0 ack, RST_STREAM 1 FRAME_SIZE_ERROR"},
        {"window updates", 1, false,
         serverSettings + frame(8, 0, 0, unhex("00010000")) + frame(8, 0, 1, unhex("00010000")) +
             headers(1, endAll, ok),
         "head 1 200 len=-1 gzip=0 {Content-Type: text/plain;}; end 1; | sent: SETTINGS 0 ack"},
    });
}

// Every connection error writes one GOAWAY, fails each open stream with the same error text and
// closes the session. When the bad frame is the first one, the SETTINGS behind it is never read,
// so no ack is sent.
TEST(ClientSession, ConnectionErrors) {
    // The GOAWAY written in these rows always names last stream 0, followed by the error code.
    const std::string goAway = ", GOAWAY 0 last=0 ";
    // clang-format off
    expectRows({
        {"PUSH_PROMISE", 1, false, serverSettings + frame(5, 4, 1, unhex("00000002") + literalBlock(ok)),
         "failed 1: connection error: PROTOCOL_ERROR: PUSH_PROMISE with push disabled; | sent: SETTINGS 0 ack" +
             goAway + "PROTOCOL_ERROR | closed"},
        {"first frame not SETTINGS", 1, false, frame(6, 0, 0, "pingpong") + serverSettings,
         "log: http2: server's first frame is PING, not SETTINGS; closing connection; "
         "failed 1: connection error: PROTOCOL_ERROR: first frame PING is not SETTINGS; | sent: GOAWAY 0 last=0 "
         "PROTOCOL_ERROR | closed"},
        {"unsolicited DATA", 1, false, serverSettings + data(3, 0, "x"),
         "log: http2: Transport received unsolicited DATA frame; closing connection; "
         "failed 1: connection error: PROTOCOL_ERROR: DATA frame on stream 3, which was never opened; "
         "| sent: SETTINGS 0 ack" + goAway + "PROTOCOL_ERROR | closed"},
        {"HEADERS for a stream never opened", 0, false, serverSettings + headers(2, endAll, ok),
         "| sent: SETTINGS 0 ack" + goAway + "PROTOCOL_ERROR | closed"},
        {"RST_STREAM for a stream never opened", 0, false, serverSettings + frame(3, 0, 1, unhex("00000000")),
         "| sent: SETTINGS 0 ack" + goAway + "PROTOCOL_ERROR | closed"},
        {"WINDOW_UPDATE for a stream never opened", 0, false, serverSettings + frame(8, 0, 5, unhex("00000001")),
         "| sent: SETTINGS 0 ack" + goAway + "PROTOCOL_ERROR | closed"},
        {"frame too large, refused on its header", 1, false,
         serverSettings + frame(0, 0, 1, std::string(16385, 'x')).substr(0, kFrameHeaderSize),
         "failed 1: connection error: FRAME_SIZE_ERROR: DATA frame of 16385 bytes; | sent: SETTINGS 0 ack" + goAway +
             "FRAME_SIZE_ERROR | closed"},
        {"a bad PING", 0, false, serverSettings + frame(6, 0, 0, "ping"),
         "| sent: SETTINGS 0 ack" + goAway + "FRAME_SIZE_ERROR | closed"},
        {"a bad SETTINGS value", 0, false, serverSettings + frame(4, 0, 0, unhex("0004 80000000")),
         "| sent: SETTINGS 0 ack" + goAway + "FLOW_CONTROL_ERROR | closed"},
        {"another frame inside a header block", 1, false,
         serverSettings + frame(1, 0, 1, literalBlock(ok)) + frame(6, 0, 0, "pingpong"),
         "failed 1: connection error: PROTOCOL_ERROR: PING frame inside the header block of stream 1; "
         "| sent: SETTINGS 0 ack" + goAway + "PROTOCOL_ERROR | closed"},
        {"CONTINUATION of another stream", 2, false,
         serverSettings + frame(1, 0, 1, literalBlock(ok)) + frame(9, 4, 3, ""),
         "failed 1: connection error: PROTOCOL_ERROR: CONTINUATION frame inside the header block of stream 1; "
         "failed 3: connection error: PROTOCOL_ERROR: CONTINUATION frame inside the header block of stream 1; "
         "| sent: SETTINGS 0 ack" + goAway + "PROTOCOL_ERROR | closed"},
        {"CONTINUATION without HEADERS", 1, false, serverSettings + frame(9, 4, 1, literalBlock(ok)),
         "failed 1: connection error: PROTOCOL_ERROR: CONTINUATION frame without HEADERS; | sent: SETTINGS 0 ack" +
             goAway + "PROTOCOL_ERROR | closed"},
        {"a header block that cannot be decoded", 1, false, serverSettings + frame(1, 5, 1, "\x80"),
         "failed 1: connection error: COMPRESSION_ERROR: hpack: index 0; | sent: SETTINGS 0 ack" + goAway +
             "COMPRESSION_ERROR | closed"},
        {"a connection WINDOW_UPDATE beyond 2^31-1", 0, false, serverSettings + frame(8, 0, 0, unhex("7fffffff")),
         "| sent: SETTINGS 0 ack" + goAway + "FLOW_CONTROL_ERROR | closed"},
        {"SETTINGS_INITIAL_WINDOW_SIZE that overflows a stream's window", 1, false,
         serverSettings + frame(8, 0, 1, unhex("7fff0000")) + frame(4, 0, 0, unhex("0004 00010000")),
         "failed 1: connection error: FLOW_CONTROL_ERROR: SETTINGS_INITIAL_WINDOW_SIZE overflows the window of "
         "stream 1; | sent: SETTINGS 0 ack" + goAway + "FLOW_CONTROL_ERROR | closed"},
        {"a stream WINDOW_UPDATE beyond 2^31-1", 1, false, serverSettings + frame(8, 0, 1, unhex("7fffffff")),
         "failed 1: stream error: stream ID 1; FLOW_CONTROL_ERROR; | sent: SETTINGS 0 ack, RST_STREAM 1 "
         "FLOW_CONTROL_ERROR"},
    });
    // clang-format on
}

TEST(ClientSession, ConnectionEnds) {
    // GOAWAY (type 7) naming last stream 1 with code 0xb, shown as ENHANCE_YOUR_CALM, and debug
    // text that the failure quotes with escapes.
    const std::string goAwayLast1 = frame(7, 0, 0, unhex("00000001 0000000b") + "calm \"down\"\n");
    // Streams above the GOAWAY's last stream fail at once, marked to be sent elsewhere, while
    // streams at or below it wait; whatever is still open when the input ends fails. A DATA frame
    // cut to 10 bytes (a 9-byte header plus one byte) also ends as an unexpected EOF.
    expectRows({
        {"end without GOAWAY", 2, true, serverSettings + headers(1, endHeaders, ok),
         "head 1 200 len=-1 gzip=0 {Content-Type: text/plain;}; failed 1: unexpected EOF; failed 3: unexpected EOF; "
         "| sent: SETTINGS 0 ack | closed"},
        {"end inside a frame", 1, true, serverSettings + data(1, 0, "abc").substr(0, 10),
         "failed 1: unexpected EOF; | sent: SETTINGS 0 ack | closed"},
        {"GOAWAY sends the streams above its last again, the rest fail at the end", 3, true,
         serverSettings + goAwayLast1,
         "failed 3: http2: server sent GOAWAY before processing stream 3 (send elsewhere); "
         "failed 5: http2: server sent GOAWAY before processing stream 5 (send elsewhere); "
         "failed 1: http2: server sent GOAWAY and closed the connection; LastStreamID=1, ErrCode=ENHANCE_YOUR_CALM, "
         "debug=\"calm \\\"down\\\"\\n\"; | sent: SETTINGS 0 ack | closed"},
        {"streams under a GOAWAY finish", 1, true,
         serverSettings + frame(7, 0, 0, unhex("00000001 00000000")) + headers(1, endAll, ok),
         "head 1 200 len=-1 gzip=0 {Content-Type: text/plain;}; end 1; | sent: SETTINGS 0 ack | closed"},
    });
}

TEST(ClientSession, OpeningStreams) {
    ClientSession session;
    session.start();
    EXPECT_TRUE(session.canOpenStream());
    // The room left is the limit minus open streams minus one kept free: 1000 - 0 - 1 = 999.
    EXPECT_EQ(session.streamRoom(), 999u) << "1000 assumed until the server says";
    size_t used = 0;
    // Setting 3 with value 2: a limit of two, so the room becomes 2 - 0 - 1 = 1.
    const std::string twoStreams = frame(4, 0, 0, unhex("0003 00000002"));
    ASSERT_EQ(session.feed(twoStreams, false, used), ClientSession::Status::open);
    EXPECT_EQ(used, twoStreams.size());
    EXPECT_TRUE(session.canOpenStream());
    EXPECT_EQ(session.streamRoom(), 1u);
    session.openStream(request());
    EXPECT_EQ(session.openStreams(), 1u);
    EXPECT_FALSE(session.canOpenStream()) << "1 open + 1 is not below 2";
    EXPECT_EQ(session.streamRoom(), 0u);
    const std::string end = headers(1, endAll, ok);
    // A head with END_STREAM closes stream 1 and gives its slot back.
    ASSERT_EQ(session.feed(end, false, used), ClientSession::Status::open);
    EXPECT_EQ(session.openStreams(), 0u);
    EXPECT_TRUE(session.canOpenStream());
    EXPECT_EQ(session.streamRoom(), 1u);
    const std::string goAway = frame(7, 0, 0, unhex("00000001 00000000"));
    // Even with room left, a GOAWAY stops new streams.
    ASSERT_EQ(session.feed(goAway, false, used), ClientSession::Status::open);
    EXPECT_TRUE(session.goneAway());
    EXPECT_FALSE(session.canOpenStream());
    EXPECT_EQ(session.streamRoom(), 0u);
}

// Which rule lets a stream open under the server's limit: the pool's
// keeps one stream free, the rule for the request a connection was dialled
// for only needs open streams below the limit. A GOAWAY stops both.
TEST(ClientSession, StreamRulesUnderTheServersLimit) {
    const auto rules = [](const ClientSession& s) {
        return std::string(s.allowsAnotherStream() ? "dialled" : "-") + "/" + (s.canOpenStream() ? "pooled" : "-");
    };
    struct Case {
        uint32_t limit;
        std::string fresh, oneOpen;
    };
    // A limit of 0 allows neither rule; a limit of 1 allows only the dialled request; the pooled
    // rule needs open + 1 below the limit, so a limit of 2 allows one pooled stream and a limit of
    // 3 allows two.
    for (const Case& c : {Case{0, "-/-", ""}, Case{1, "dialled/-", "-/-"}, Case{2, "dialled/pooled", "dialled/-"},
                          Case{3, "dialled/pooled", "dialled/pooled"}}) {
        SCOPED_TRACE(c.limit);
        ClientSession session;
        session.start();
        size_t used = 0;
        std::string limit = frame(4, 0, 0, unhex("0003 00000000"));
        // Overwrites the low byte of the value; this works because every limit here is below 256.
        limit.back() = char(c.limit);
        ASSERT_EQ(session.feed(limit, false, used), ClientSession::Status::open);
        EXPECT_EQ(session.peerMaxStreams(), c.limit);
        EXPECT_EQ(rules(session), c.fresh);
        // A limit of 0 opens nothing, so its empty oneOpen is never checked.
        if (!session.allowsAnotherStream()) continue;
        session.openStream(request());
        EXPECT_EQ(rules(session), c.oneOpen);
        ASSERT_EQ(session.feed(frame(7, 0, 0, unhex("00000001 00000000")), false, used), ClientSession::Status::open);
        EXPECT_EQ(rules(session), "-/-") << "after a GOAWAY";
    }
}

TEST(ClientSession, LargerServerFrameSizeSplitsLess) {
    ClientSession session;
    session.start();
    size_t used = 0;
    // Setting 5 with value 0x8000 = 32768 raises the largest frame the server accepts above
    // kMaxFrameSize.
    ASSERT_EQ(session.feed(frame(4, 0, 0, unhex("0005 00008000")), false, used), ClientSession::Status::open);
    session.written();
    http::HeaderMap own;
    // The 20000-byte value makes the block larger than 16384 but still under 32768, so only the
    // raised limit keeps it in one frame.
    own.add("Referer", std::string(20000, '{'));  // longer in Huffman code, so sent plain
    Request r = request();
    r.fields = &own;
    session.openStream(r);
    const std::string sent(session.output());
    const FrameHeader h = readFrameHeader(sent);
    EXPECT_GT(h.length, kMaxFrameSize);
    EXPECT_EQ(sent.size(), kFrameHeaderSize + h.length) << "one HEADERS frame, no CONTINUATION";
}

}  // namespace
}  // namespace h2

namespace h2 {
namespace {

// A session with stream 1 open and its response head read.
struct OpenStream {
    ClientSession session;

    // Feeds the server's SETTINGS and a 200 head for stream 1, then discards the head event so
    // tests see only what follows.
    OpenStream() {
        session.start();
        session.openStream(request());
        feed(serverSettings + headers(1, endHeaders, ok));
        session.takeEvents();
    }

    // Feeds whole frames; returns the frames written.
    std::string feed(std::string_view frames) {
        size_t used = 0;
        // Clearing first means the returned text holds only the frames this feed caused.
        session.written();
        EXPECT_EQ(session.feed(frames, false, used), ClientSession::Status::open) << session.error().text;
        // Every test feeds whole frames, so the session must use all of them in one call.
        EXPECT_EQ(used, frames.size());
        return describeOutput(session.output());
    }
};

TEST(ClientSession, StreamWindowToppedUpAsTheBodyIsRead) {
    OpenStream s;
    // The window is only given back as the body is consumed, not as it arrives.
    EXPECT_EQ(s.feed(data(1, 0, std::string(4097, 'x'))), "") << "unread data keeps its window";
    s.session.written();
    s.session.consumed(1, 4096);
    EXPECT_EQ(describeOutput(s.session.output()), "") << "4 KiB read, window plus unread at the threshold";
    s.session.consumed(1, 1);
    // Reading 4097 bytes in total passes the threshold, and the update covers everything read, not
    // just the last byte.
    EXPECT_EQ(describeOutput(s.session.output()), "WINDOW_UPDATE 1 +4097");
    s.session.written();
    s.session.consumed(1, 1);
    // Consuming beyond what arrived adds nothing to the window.
    EXPECT_EQ(describeOutput(s.session.output()), "") << "nothing more unread";
}

TEST(ClientSession, PaddingCountsAgainstTheStreamWindow) {
    OpenStream s;
    // Each frame is 256 bytes of payload: a pad length of 255 followed by 255 padding bytes, with
    // no data at all.
    const std::string padded = data(1, flags::padded, "\xff" + std::string(255, '\0'));
    std::string frames;
    for (int i = 0; i < 16; ++i) frames += padded;
    // Padding is never consumed by a reader, so the session credits it itself: 16 × 256 = 4096
    // stays at the threshold.
    EXPECT_EQ(s.feed(frames), "") << "4096 bytes of padding";
    // The 17th frame passes it, and the update covers 17 × 256 = 4352 bytes.
    EXPECT_EQ(s.feed(padded), "WINDOW_UPDATE 1 +4352");
}

TEST(ClientSession, ConnectionWindowToppedUpBelowHalf) {
    OpenStream s;
    const std::string full = data(1, 0, std::string(kMaxFrameSize, 'x'));
    // 65535 + 1073741824 bytes of window, less a full frame at a time: the
    // 32772nd leaves 536870911, just below half of 1073741824.
    const int framesToRefill = 32772;
    for (int i = 1; i < framesToRefill; ++i) {
        ASSERT_EQ(s.feed(full), "") << i;
        s.session.consumed(1, kMaxFrameSize);
        // Each consumed frame is 16384 bytes, past the stream threshold, so the stream refill
        // follows every frame while the connection waits.
        ASSERT_EQ(describeOutput(s.session.output()), "WINDOW_UPDATE 1 +16384") << i;
        s.session.takeEvents();
    }
    // The refill brings the window from 536870911 back to 1073741824: 536870911 + 536870913 =
    // 1073741824.
    EXPECT_EQ(s.feed(full), "WINDOW_UPDATE 0 +536870913");
}

TEST(ClientSession, DataBeyondTheStreamWindow) {
    OpenStream s;
    std::string window;
    // 256 × 16384 = 4194304 bytes, all unread, so nothing refills the stream window.
    for (int i = 0; i < 256; ++i) window += data(1, 0, std::string(kMaxFrameSize, 'x'));
    EXPECT_EQ(s.feed(window), "");
    s.session.takeEvents();
    // The stream fails alone; the connection stays open for others.
    EXPECT_EQ(s.feed(data(1, 0, "x")), "RST_STREAM 1 FLOW_CONTROL_ERROR");
    const std::vector<Event> events = s.session.takeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(describe(events[0]), "failed 1: stream error: stream ID 1; FLOW_CONTROL_ERROR");
    EXPECT_EQ(s.session.openStreams(), 0u);
    EXPECT_TRUE(s.session.canOpenStream());
}

TEST(ClientSession, HeaderBlockBounds) {
    struct Row {
        std::string name;
        std::string frames;
        std::string error;
    };
    // HEADERS plus CONTINUATION frames of zero bytes, none with END_HEADERS, until the raw total
    // first passes kMaxHeaderBlock; the session must refuse while gathering, before decoding.
    std::string raw = frame(1, 0, 1, std::string(kMaxFrameSize, '\0'));
    for (size_t n = kMaxFrameSize; n <= kMaxHeaderBlock; n += kMaxFrameSize)
        raw += frame(9, 0, 1, std::string(kMaxFrameSize, '\0'));
    // Empty literal fields: 3 bytes each, 32 bytes of list each.
    std::string empties;
    // Looping from 0 to kMaxHeaderList / 32 inclusive adds one field more than fits, so the list
    // size is one entry past the limit.
    for (size_t n = 0; n <= kMaxHeaderList / 32; ++n) empties += std::string(3, '\0');
    std::string decoded;
    // Splits the block into frames of kMaxFrameSize, giving a block that passes the raw check but
    // fails once decoded.
    appendHeaderBlock(decoded, 1, empties, kMaxFrameSize);
    // Byte 4 is the flags byte of the first frame's header.
    decoded[4] = 0;  // without END_STREAM
    const std::vector<Row> rows{
        {"raw block", raw, "connection error: PROTOCOL_ERROR: header block of more than 10485760 bytes"},
        {"decoded list", decoded, "connection error: COMPRESSION_ERROR: hpack: header list over 10485760 bytes"},
    };
    for (const Row& r : rows) {
        ClientSession session;
        session.start();
        session.openStream(request());
        size_t used = 0;
        EXPECT_EQ(session.feed(serverSettings + r.frames, false, used), ClientSession::Status::closed) << r.name;
        EXPECT_EQ(session.error().text, r.error) << r.name;
    }
}

TEST(ClientSession, OutputBoundsOneFeed) {
    ClientSession session;
    session.start();
    session.written();
    std::string pings = serverSettings;
    // Each PING is 17 bytes (a 9-byte header and 8 bytes of data), and so is each ack.
    for (int i = 0; i < 5000; ++i) pings += frame(6, 0, 0, "pingpong");
    size_t used = 0;
    ASSERT_EQ(session.feed(pings, false, used), ClientSession::Status::open);
    // The feed stops once output reaches kOutputLimit, leaving PINGs unread.
    EXPECT_LT(used, pings.size());
    EXPECT_GE(session.output().size(), kOutputLimit);
    EXPECT_LT(session.output().size(), kOutputLimit + 17) << "one PING ack past the limit at most";
    // The 9-byte SETTINGS gets a 9-byte ack and each PING a 17-byte ack, so output grows exactly
    // as fast as input is used.
    EXPECT_EQ(session.output().size(), used) << "an ack as long as its PING";
    session.written();
    size_t more = 0;
    // Once the output is written, feeding the rest goes on from where the first feed stopped and
    // uses the remaining input.
    ASSERT_EQ(session.feed(std::string_view(pings).substr(used), false, more), ClientSession::Status::open);
    EXPECT_EQ(used + more, pings.size());
}

}  // namespace
}  // namespace h2
