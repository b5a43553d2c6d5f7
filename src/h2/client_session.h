// The client side of one HTTP/2 connection (RFC 7540), without I/O. It
// hands out the bytes to write (the preface, request header blocks,
// acknowledgements, window updates, GOAWAY) and reads the server's frames
// from what it is fed, one whole frame at a time, turning them into events
// per stream: a response head, body data, the end, a failure; and log
// lines, which it returns rather than writes.
//
// Requests carry no body, so a stream is half-closed on our side from its
// first frame and nothing here sends DATA; the server's send windows are
// only kept to check its WINDOW_UPDATEs and settings. Receive windows are
// topped up as the relay reads (consumed()). Push is switched off, so a
// PUSH_PROMISE is a connection error. Priorities are ignored.
//
// Bounds on what a server sends: a frame of at most kMaxFrameSize, a raw
// header block (HEADERS and its CONTINUATIONs) of at most kMaxHeaderBlock
// bytes, a decoded header list of at most kMaxHeaderList bytes, and DATA
// within the receive windows. One feed stops taking frames once
// kOutputLimit bytes wait to be written, so a flood of PINGs or SETTINGS
// cannot grow the output without end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "h2/field.h"
#include "h2/frames.h"
#include "h2/hpack_decoder.h"
#include "h2/hpack_encoder.h"
#include "http/headers.h"

namespace h2 {

// Every stream's receive window, announced in our SETTINGS.
inline constexpr uint32_t kStreamWindow = 4194304;
// The connection's receive window, given with a WINDOW_UPDATE at start.
inline constexpr uint32_t kConnectionWindow = 1073741824;
// The largest decoded header list, announced in our SETTINGS.
inline constexpr size_t kMaxHeaderList = HpackDecoder::headerListLimit;
// The largest raw header block taken in; no sane list encodes larger.
inline constexpr size_t kMaxHeaderBlock = 10485760;
// Output waiting to be written beyond which feed() takes no more frames.
inline constexpr size_t kOutputLimit = 65536;

struct Request {
    std::string authority;  // the host, already in ASCII
    std::string path;       // the request target
    // The request's own fields ("Authorization", "Referer"); none when null.
    const http::HeaderMap* fields = nullptr;
    bool acceptGzip = true;  // adds "accept-encoding: gzip"
};

struct ResponseHead {
    int status = 0;
    http::HeaderMap header;      // canonical names, no pseudo fields
    int64_t contentLength = -1;  // -1 when unknown
    // The body is to be decoded as gzip: "Content-Encoding" was exactly
    // "gzip" and was asked for; it and "Content-Length" are then removed.
    bool gzip = false;
};

// What a failed request may do next.
enum class Disposition {
    final,          // fail with the error
    sendElsewhere,  // the server never processed it: send it again at once on another connection
};

struct Event {
    enum class Kind { head, data, end, failed, log };
    Kind kind = Kind::log;
    uint32_t stream = 0;  // 0 for a log line
    ResponseHead head;    // for head
    // For data: the body bytes, inside the input given to feed(); valid
    // until that input changes, so taken before it does.
    std::string_view data;
    std::string text;  // the line of log
    Error error;       // for failed
    Disposition disposition = Disposition::final;
};

class ClientSession {
public:
    enum class Status { open, closed };

    // Puts the preface, our SETTINGS and the connection's WINDOW_UPDATE in
    // the output.
    void start();

    // The bytes to write now, in order; they stay until written().
    std::string_view output() const { return output_; }
    void written() { output_.clear(); }
    // Hands the output over in `into`, whose former bytes are dropped and
    // whose room the session keeps for the next output: a writer that
    // hands the same string back each time allocates nothing.
    void takeOutput(std::string& into) {
        into.clear();
        into.swap(output_);
    }

    // Whether a stream may be opened while one more stays free under the
    // server's SETTINGS_MAX_CONCURRENT_STREAMS: the rule for requests that
    // find the connection in a pool. Also needs stream numbers left, no
    // GOAWAY, and the connection still open.
    bool canOpenStream() const { return streamRoom() > 0; }
    // Whether the server's limit allows one more stream at all (open
    // streams below it), with the same other conditions: the rule for the
    // request a connection was dialled for, so that a server allowing one
    // stream at a time is still served.
    bool allowsAnotherStream() const { return takesStreams() && streams_.size() < peerMaxStreams_; }
    // How many more streams may be opened now by the pool's rule, as the
    // server's limit and the stream numbers left allow; 0 after a GOAWAY
    // or once closed.
    uint32_t streamRoom() const;
    // The server's SETTINGS_MAX_CONCURRENT_STREAMS, 1000 until it says.
    uint32_t peerMaxStreams() const { return peerMaxStreams_; }
    // Opens the next stream with the request's HEADERS; only when
    // allowsAnotherStream(). Returns its number.
    uint32_t openStream(const Request& request);
    // The relay has read `n` bytes of the stream's body.
    void consumed(uint32_t stream, size_t n);
    // The relay gives the stream up: RST_STREAM with CANCEL; no more events
    // for it.
    void cancel(uint32_t stream);

    // Consumes whole frames from the front of `in` and tells in `used` how
    // many bytes; the rest must be fed again with more. `atEnd` says the
    // server has closed the connection after `in`. Gives closed after a
    // connection error (GOAWAY waits in the output) or once the input has
    // ended; every stream has then failed. Its DATA events point into `in`.
    Status feed(std::string_view in, bool atEnd, size_t& used);
    // The connection failed under the session (a read failed): every stream
    // fails with `cause`.
    void lost(const Error& cause);

    // The events since the last call, in order.
    std::vector<Event> takeEvents();

    size_t openStreams() const { return streams_.size(); }
    bool goneAway() const { return goAway_.has_value(); }
    bool closed() const { return closed_; }
    // Why the connection closed; only once closed().
    const Error& error() const { return error_; }

private:
    enum class StreamState { expectHead, readBody };

    struct Stream {
        StreamState state = StreamState::expectHead;
        bool acceptGzip = true;
        int64_t receiveWindow = kStreamWindow;
        int64_t unread = 0;      // received, not yet consumed
        int64_t sendWindow = 0;  // the server's window for us, only checked
    };

    struct GoAwayNote {
        uint32_t lastStream = 0;
        uint32_t code = 0;
        std::string debug;
    };

    void readFrame(const FrameHeader& h, std::string_view payload);
    void dispatch(const FrameHeader& h, std::string_view payload);
    void onData(const FrameHeader& h, std::string_view payload);
    void onHeaders(const FrameHeader& h, std::string_view payload);
    void onContinuation(const FrameHeader& h, std::string_view payload);
    void addFragment(std::string_view fragment, bool last);
    void finishHeaderBlock();
    void onResponseHead(uint32_t id, Stream& s, const std::vector<Field>& fields, bool endStream);
    void onTrailers(uint32_t id, bool endStream);
    void onPriority(const FrameHeader& h, std::string_view payload);
    void onRstStream(const FrameHeader& h, std::string_view payload);
    void onSettings(const FrameHeader& h, std::string_view payload);
    void applySetting(const Setting& s);
    void onPing(const FrameHeader& h, std::string_view payload);
    void onGoAway(const FrameHeader& h, std::string_view payload);
    void onWindowUpdate(const FrameHeader& h, std::string_view payload);

    // No GOAWAY, not closed, and stream numbers left.
    bool takesStreams() const { return !closed_ && !goAway_ && nextStream_ < kMaxStreamId; }
    bool neverOpened(uint32_t id) const { return id % 2 == 0 || id >= nextStream_; }
    Stream* find(uint32_t id);
    void topUpConnection();
    void topUpStream(uint32_t id, Stream& s);
    void emit(Event event) { events_.push_back(std::move(event)); }
    void log(std::string line);
    void endStream(uint32_t id);
    void failStream(uint32_t id, Error error, Disposition disposition = Disposition::final);
    void resetStream(uint32_t id, ErrorCode code);
    void connectionError(ErrorCode code, std::string reason);
    void connectionError(const Error& error);
    void close(const Error& error);

    HpackEncoder encoder_;
    HpackDecoder decoder_;
    std::string output_;
    std::vector<Event> events_;
    std::map<uint32_t, Stream> streams_;
    uint32_t nextStream_ = 1;

    bool sawSettings_ = false;
    uint32_t peerMaxFrameSize_ = kMaxFrameSize;
    uint32_t peerMaxStreams_ = 1000;
    uint32_t peerInitialWindow_ = 65535;
    int64_t receiveWindow_ = 65535;
    int64_t sendWindow_ = 65535;

    // The header block being gathered: its stream, 0 when none.
    uint32_t blockStream_ = 0;
    bool blockEndsStream_ = false;
    std::string block_;

    std::optional<GoAwayNote> goAway_;
    bool closed_ = false;
    Error error_;
};

}  // namespace h2
