/*
 * Drives the client side of an HTTP/2 connection without doing I/O itself. start and openStream
 * append frames to output_, and feed parses complete frames from the bytes read and dispatches
 * them by type. The outcome for each stream comes out as events that takeEvents hands over.
 * Flow-control windows are tracked in both directions, and receive windows are topped up as data
 * is consumed. A header block is gathered across HEADERS and CONTINUATION frames before it is
 * decoded. A connection error sends GOAWAY and closes the session, failing every open stream with
 * the same error.
 */
#include "h2/client_session.h"

#include <algorithm>
#include <array>
#include <cassert>

#include "base/ascii.h"
#include "http/product.h"
#include "os/quote.h"

namespace h2 {

namespace {

// A window that falls below these is topped up: the connection's by
// about half, a stream's after 4 KiB.
constexpr int64_t kConnectionRefill = 536870912;
constexpr int64_t kStreamRefill = kStreamWindow - 4096;

std::string streamErrorText(uint32_t id, uint32_t code) {
    return "stream error: stream ID " + std::to_string(id) + "; " + errorCodeName(code);
}

std::string_view fieldValue(const std::vector<Field>& fields, std::string_view name) {
    for (const Field& f : fields)
        if (f.name == name) return f.value;
    return {};
}

bool hasField(const std::vector<Field>& fields, std::string_view name) {
    return std::any_of(fields.begin(), fields.end(), [&](const Field& f) { return f.name == name; });
}

// A status of 1 to 9 decimal digits; 0 when it is not one.
int parseStatus(std::string_view text) {
    // Nine digits keep the value below 10^9, so the int cannot overflow: "200" gives 200, while
    // "20x" or "" gives 0.
    if (text.empty() || text.size() > 9) return 0;
    int status = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        status = status * 10 + (c - '0');
    }
    return status;
}

}  // namespace

void ClientSession::start() {
    // These settings disable push, which is why dispatch treats any PUSH_PROMISE as a connection
    // error.
    static constexpr std::array<Setting, 3> ours{{
        {uint16_t(SettingId::enablePush), 0},
        {uint16_t(SettingId::initialWindowSize), kStreamWindow},
        {uint16_t(SettingId::maxHeaderListSize), uint32_t(kMaxHeaderList)},
    }};
    output_ += kClientPreface;
    appendSettings(output_, ours);
    // The connection-level WINDOW_UPDATE is added to receiveWindow_ at once, so the window tracked
    // here matches what the server may now send.
    appendWindowUpdate(output_, 0, kConnectionWindow);
    receiveWindow_ += kConnectionWindow;
}

uint32_t ClientSession::streamRoom() const {
    // Open streams plus one must stay below the server's limit.
    if (!takesStreams() || streams_.size() + 1 >= peerMaxStreams_) return 0;
    const uint64_t byLimit = peerMaxStreams_ - 1 - streams_.size();
    const uint64_t byNumbers = (kMaxStreamId - nextStream_ + 1) / 2;  // odd numbers from nextStream_ up
    return uint32_t(std::min(byLimit, byNumbers));
}

uint32_t ClientSession::openStream(const Request& request) {
    // Callers must check allowsAnotherStream first; the assert catches a miss only where asserts
    // are enabled.
    assert(allowsAnotherStream());
    std::vector<Field> fields{
        {":authority", request.authority},
        {":method", "GET"},
        {":path", request.path},
        {":scheme", "https"},
    };
    // Extra field names are lower-cased, as HTTP/2 requires.
    if (request.fields)
        for (const http::HeaderMap::Field f : request.fields->fields())
            fields.push_back({asciiLower(f.name), std::string(f.value)});
    if (request.acceptGzip) fields.push_back({"accept-encoding", "gzip"});
    fields.push_back({"user-agent", std::string(http::kProductName) + "/2.0"});

    std::string block;
    encoder_.encode(fields, block);
    // Client streams take odd IDs, so each new stream steps the counter by two.
    const uint32_t id = nextStream_;
    nextStream_ += 2;
    appendHeaderBlock(output_, id, block, peerMaxFrameSize_);
    Stream& s = streams_[id];
    s.acceptGzip = request.acceptGzip;
    // The send window starts from the server's latest initial window size; applySetting applies
    // later changes to it.
    s.sendWindow = peerInitialWindow_;
    return id;
}

void ClientSession::consumed(uint32_t id, size_t n) {
    Stream* s = find(id);
    if (!s) return;
    // Clamping keeps unread from going negative when more is reported consumed than was delivered.
    s->unread -= std::min<int64_t>(s->unread, int64_t(n));
    topUpStream(id, *s);
}

void ClientSession::cancel(uint32_t id) {
    if (!find(id)) return;
    // RST_STREAM with cancel is queued and the stream is forgotten, so no failed event is emitted,
    // and later DATA on it finds no stream and is dropped.
    appendRstStream(output_, id, ErrorCode::cancel);
    streams_.erase(id);
}

ClientSession::Status ClientSession::feed(std::string_view in, bool atEnd, size_t& used) {
    used = 0;
    bool short_ = false;
    // The loop also pauses while output_ holds kOutputLimit bytes or more; used then counts only
    // the frames handled, and the rest must be fed again.
    while (!closed_ && output_.size() < kOutputLimit) {
        const std::string_view rest = in.substr(used);
        if (rest.size() < kFrameHeaderSize) {
            short_ = true;
            break;
        }
        const FrameHeader h = readFrameHeader(rest);
        // The length is checked before waiting for the payload, so an oversized frame fails at
        // once instead of being buffered.
        if (h.length > kMaxFrameSize) {
            connectionError(ErrorCode::frameSizeError,
                            frameTypeName(h.type) + " frame of " + std::to_string(h.length) + " bytes");
            break;
        }
        if (rest.size() < kFrameHeaderSize + h.length) {
            short_ = true;
            break;
        }
        used += kFrameHeaderSize + h.length;
        readFrame(h, rest.substr(kFrameHeaderSize, h.length));
    }
    // A partial frame at the end of input means the server closed mid-frame. After a GOAWAY, the
    // message carries the GOAWAY's last stream, code and debug text.
    if (!closed_ && short_ && atEnd) {
        if (goAway_) {
            close(peerFailure("http2: server sent GOAWAY and closed the connection; LastStreamID=" +
                              std::to_string(goAway_->lastStream) + ", ErrCode=" + errorCodeName(goAway_->code) +
                              ", debug=" + quoteString(goAway_->debug)));
        } else {
            close(peerFailure("unexpected EOF"));
        }
    }
    return closed_ ? Status::closed : Status::open;
}

void ClientSession::lost(const Error& cause) {
    if (!closed_) close(cause);
}

std::vector<Event> ClientSession::takeEvents() {
    std::vector<Event> out;
    out.swap(events_);
    return out;
}

void ClientSession::readFrame(const FrameHeader& h, std::string_view payload) {
    // Once a header block has begun, only CONTINUATION frames on its stream may come until it
    // ends; any other frame is a connection error.
    if (blockStream_ != 0 && !(h.is(FrameType::continuation) && h.stream == blockStream_)) {
        connectionError(ErrorCode::protocolError, frameTypeName(h.type) + " frame inside the header block of stream " +
                                                      std::to_string(blockStream_));
        return;
    }
    // The server's first frame must be SETTINGS; the check runs only once, because sawSettings_
    // stays set.
    if (!sawSettings_) {
        if (!h.is(FrameType::settings)) {
            log("http2: server's first frame is " + frameTypeName(h.type) + ", not SETTINGS; closing connection");
            connectionError(ErrorCode::protocolError, "first frame " + frameTypeName(h.type) + " is not SETTINGS");
            return;
        }
        sawSettings_ = true;
    }
    dispatch(h, payload);
}

void ClientSession::dispatch(const FrameHeader& h, std::string_view payload) {
    switch (FrameType(h.type)) {
    case FrameType::data: onData(h, payload); break;
    case FrameType::headers: onHeaders(h, payload); break;
    case FrameType::continuation: onContinuation(h, payload); break;
    case FrameType::priority: onPriority(h, payload); break;
    case FrameType::rstStream: onRstStream(h, payload); break;
    case FrameType::settings: onSettings(h, payload); break;
    case FrameType::pushPromise: connectionError(ErrorCode::protocolError, "PUSH_PROMISE with push disabled"); break;
    case FrameType::ping: onPing(h, payload); break;
    case FrameType::goAway: onGoAway(h, payload); break;
    case FrameType::windowUpdate: onWindowUpdate(h, payload); break;
    // Frame types not listed above are only logged.
    default: log("http2: ignored frame of type " + frameTypeName(h.type)); break;
    }
}

void ClientSession::onData(const FrameHeader& h, std::string_view payload) {
    const Result<std::string_view> data = readData(h, payload);
    if (!data) return connectionError(data.error());
    // A stream ID that was never opened is a connection error. DATA for one that was opened and
    // has since ended is charged to the connection window and then dropped.
    if (neverOpened(h.stream)) {
        log("http2: Transport received unsolicited DATA frame; closing connection");
        return connectionError(ErrorCode::protocolError,
                               "DATA frame on stream " + std::to_string(h.stream) + ", which was never opened");
    }
    if (h.length > receiveWindow_)
        return connectionError(ErrorCode::flowControlError, "DATA beyond the connection's window");
    // The connection window is charged before the stream is looked up, which keeps it in step with
    // the server's count even for DATA on a stream that is gone.
    receiveWindow_ -= h.length;
    topUpConnection();
    Stream* s = find(h.stream);
    if (!s) return;  // a stream closed or given up, whose DATA was under way
    // The stream fails alone; its DATA has counted against the
    // connection's window, so the other streams are not disturbed.
    if (h.length > s->receiveWindow) return resetStream(h.stream, ErrorCode::flowControlError);
    s->receiveWindow -= h.length;
    // DATA before the response head resets the stream, after both windows have been charged.
    if (s->state != StreamState::readBody) return resetStream(h.stream, ErrorCode::protocolError);
    // Only the data bytes count as unread, not any padding included in h.length; an empty payload
    // emits no event.
    if (!data->empty()) {
        s->unread += int64_t(data->size());
        emit({.kind = Event::Kind::data, .stream = h.stream, .data = *data});
    }
    // endStream erases the stream, so its window is not topped up.
    if (h.has(flags::endStream)) return endStream(h.stream);
    topUpStream(h.stream, *s);
}

void ClientSession::onHeaders(const FrameHeader& h, std::string_view payload) {
    const Result<std::string_view> fragment = readHeaders(h, payload);
    if (!fragment) return connectionError(fragment.error());
    if (neverOpened(h.stream))
        return connectionError(ErrorCode::protocolError,
                               "HEADERS frame on stream " + std::to_string(h.stream) + ", which was never opened");
    // blockEndsStream_ keeps the END_STREAM flag from the HEADERS frame, because CONTINUATION
    // frames do not carry it.
    blockStream_ = h.stream;
    blockEndsStream_ = h.has(flags::endStream);
    addFragment(*fragment, h.has(flags::endHeaders));
}

void ClientSession::onContinuation(const FrameHeader& h, std::string_view payload) {
    const Result<std::string_view> fragment = readContinuation(h, payload);
    if (!fragment) return connectionError(fragment.error());
    // One inside a block has passed readFrame's check.
    if (blockStream_ == 0) return connectionError(ErrorCode::protocolError, "CONTINUATION frame without HEADERS");
    addFragment(*fragment, h.has(flags::endHeaders));
}

void ClientSession::addFragment(std::string_view fragment, bool last) {
    // Comparing by subtraction cannot overflow, because block_ never grows past kMaxHeaderBlock.
    if (fragment.size() > kMaxHeaderBlock - block_.size())
        return connectionError(ErrorCode::protocolError,
                               "header block of more than " + std::to_string(kMaxHeaderBlock) + " bytes");
    block_ += fragment;
    if (last) finishHeaderBlock();
}

void ClientSession::finishHeaderBlock() {
    const uint32_t id = blockStream_;
    // blockStream_ is cleared before decoding, so later frames are no longer bound to this block
    // whatever the outcome.
    blockStream_ = 0;
    std::vector<Field> fields;
    size_t used = 0;
    // Given the whole block, the decoder either ends it or fails.
    const HpackDecoder::Status decoded = decoder_.feed(block_, true, used, fields);
    block_.clear();
    if (decoded != HpackDecoder::Status::done) return connectionError(decoder_.error());
    Stream* s = find(id);
    if (!s) return;
    if (s->state == StreamState::expectHead) return onResponseHead(id, *s, fields, blockEndsStream_);
    // A block on a stream already reading its body is trailers.
    onTrailers(id, blockEndsStream_);
}

void ClientSession::onResponseHead(uint32_t id, Stream& s, const std::vector<Field>& fields, bool endStream) {
    // A missing or non-numeric status resets and fails only this stream; the connection stays
    // open.
    if (!hasField(fields, ":status")) {
        appendRstStream(output_, id, ErrorCode::protocolError);
        return failStream(id, peerFailure("missing status pseudo header"));
    }
    const int status = parseStatus(fieldValue(fields, ":status"));
    if (status == 0) {
        appendRstStream(output_, id, ErrorCode::protocolError);
        return failStream(id, peerFailure("malformed non-numeric status pseudo header"));
    }
    // Only 100 is treated as interim; any other status, 1xx included, is passed on as the head.
    if (status == 100) {
        // An interim answer; one that ends the stream leaves no answer at all.
        if (endStream) resetStream(id, ErrorCode::protocolError);
        return;
    }
    Event event{.kind = Event::Kind::head, .stream = id};
    ResponseHead& head = event.head;
    head.status = status;
    for (const Field& f : fields)
        if (!f.name.starts_with(':')) head.header.add(f.name, f.value);
    const std::string_view length = head.header.get("Content-Length");
    // A missing or unparsable Content-Length leaves contentLength at -1.
    if (!http::parseContentLength(length, head.contentLength)) head.contentLength = -1;
    // Gzip is decoded only when this stream asked for it and the server sent exactly one
    // Content-Encoding, equal to "gzip". The encoding and length fields are then removed, since
    // they describe the compressed bytes.
    head.gzip =
        s.acceptGzip && head.header.count("Content-Encoding") == 1 && head.header.get("Content-Encoding") == "gzip";
    if (head.gzip) {
        head.header.remove("Content-Encoding");
        head.header.remove("Content-Length");
        head.contentLength = -1;
    }
    emit(std::move(event));
    // In readBody, DATA is accepted and a later header block is taken as trailers.
    s.state = StreamState::readBody;
    if (endStream) this->endStream(id);
}

void ClientSession::onTrailers(uint32_t id, bool endStream) {
    // Trailers are dropped; a block after the head must end the stream.
    if (!endStream) return resetStream(id, ErrorCode::protocolError);
    this->endStream(id);
}

void ClientSession::onPriority(const FrameHeader& h, std::string_view payload) {
    const Result<void> checked = checkPriority(h, payload);
    // A bad PRIORITY frame on stream 0 is a connection error; on any other stream, only that
    // stream is reset.
    if (!checked && h.stream == 0) return connectionError(checked.error());
    if (!checked) return resetStream(h.stream, errorCodeOf(checked.error()));
    log("http2: ignored frame of type " + frameTypeName(h.type));
}

void ClientSession::onRstStream(const FrameHeader& h, std::string_view payload) {
    const Result<uint32_t> code = readRstStream(h, payload);
    if (!code) return connectionError(code.error());
    if (neverOpened(h.stream))
        return connectionError(ErrorCode::protocolError,
                               "RST_STREAM frame on stream " + std::to_string(h.stream) + ", which was never opened");
    // The server's reset fails the stream with the code the server sent, and no RST_STREAM goes
    // back.
    if (find(h.stream)) failStream(h.stream, peerFailure(streamErrorText(h.stream, *code), http2Code(*code)));
}

void ClientSession::onSettings(const FrameHeader& h, std::string_view payload) {
    const Result<std::vector<Setting>> settings = readSettings(h, payload);
    if (!settings) return connectionError(settings.error());
    // An acknowledgement of our own SETTINGS needs no action.
    if (h.has(flags::ack)) return;
    for (const Setting& s : *settings) {
        applySetting(s);
        // A setting that causes a connection error stops the rest, and no acknowledgement is sent.
        if (closed_) return;
    }
    appendSettingsAck(output_);
}

void ClientSession::applySetting(const Setting& s) {
    switch (SettingId(s.id)) {
    case SettingId::maxFrameSize: peerMaxFrameSize_ = s.value; break;
    case SettingId::maxConcurrentStreams: peerMaxStreams_ = s.value; break;
    case SettingId::initialWindowSize: {
        // If the initial window moves from 65535 to 32768, change is -32767, and every open
        // stream's send window drops by that much and may go negative.
        const int64_t change = int64_t(s.value) - peerInitialWindow_;
        peerInitialWindow_ = s.value;
        for (auto& [id, stream] : streams_) {
            stream.sendWindow += change;
            // Only going above kMaxWindowSize is an error; a negative window stays until
            // WINDOW_UPDATE frames raise it.
            if (stream.sendWindow > kMaxWindowSize)
                return connectionError(
                    ErrorCode::flowControlError,
                    "SETTINGS_INITIAL_WINDOW_SIZE overflows the window of stream " + std::to_string(id));
        }
        break;
    }
    default: break;  // the others change nothing a client here does
    }
}

void ClientSession::onPing(const FrameHeader& h, std::string_view payload) {
    const Result<std::string_view> data = readPing(h, payload);
    if (!data) return connectionError(data.error());
    // A PING is answered with its own payload; an acknowledgement is ignored.
    if (!h.has(flags::ack)) appendPingAck(output_, *data);
}

void ClientSession::onGoAway(const FrameHeader& h, std::string_view payload) {
    const Result<GoAway> g = readGoAway(h, payload);
    if (!g) return connectionError(g.error());
    goAway_ = GoAwayNote{g->lastStream, g->code, std::string(g->debug)};
    std::vector<uint32_t> unprocessed;
    // Streams above lastStream fail with Disposition::sendElsewhere, and those at or below it stay
    // open. The IDs are collected first because failStream erases entries from streams_.
    for (auto it = streams_.upper_bound(g->lastStream); it != streams_.end(); ++it) unprocessed.push_back(it->first);
    for (const uint32_t id : unprocessed)
        failStream(id, peerFailure("http2: server sent GOAWAY before processing stream " + std::to_string(id)),
                   Disposition::sendElsewhere);
}

void ClientSession::onWindowUpdate(const FrameHeader& h, std::string_view payload) {
    const Result<uint32_t> increment = readWindowUpdate(h, payload);
    const bool streamLevel = h.stream != 0;
    // A protocol error in a stream-level WINDOW_UPDATE resets only that stream; any other failure,
    // or any failure on stream 0, closes the connection.
    if (!increment && streamLevel && errorCodeOf(increment.error()) == ErrorCode::protocolError)
        return resetStream(h.stream, ErrorCode::protocolError);
    if (!increment) return connectionError(increment.error());
    if (!streamLevel) {
        sendWindow_ += *increment;
        if (sendWindow_ > kMaxWindowSize)
            connectionError(ErrorCode::flowControlError, "WINDOW_UPDATE overflows the connection's window");
        return;
    }
    if (neverOpened(h.stream))
        return connectionError(ErrorCode::protocolError, "WINDOW_UPDATE frame on stream " + std::to_string(h.stream) +
                                                             ", which was never opened");
    Stream* s = find(h.stream);
    if (!s) return;
    s->sendWindow += *increment;
    if (s->sendWindow > kMaxWindowSize) resetStream(h.stream, ErrorCode::flowControlError);
}

ClientSession::Stream* ClientSession::find(uint32_t id) {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
}

void ClientSession::topUpConnection() {
    if (receiveWindow_ >= kConnectionRefill) return;
    appendWindowUpdate(output_, 0, uint32_t(kConnectionWindow - receiveWindow_));
    receiveWindow_ = kConnectionWindow;
}

void ClientSession::topUpStream(uint32_t id, Stream& s) {
    // Bytes delivered but not yet consumed count toward the window, so a reader that lags holds
    // back refills. With receiveWindow at kStreamWindow-5000 and unread 0, the increment is 5000.
    if (s.receiveWindow + s.unread >= kStreamRefill) return;
    const int64_t increment = kStreamWindow - s.receiveWindow - s.unread;
    appendWindowUpdate(output_, id, uint32_t(increment));
    s.receiveWindow += increment;
}

void ClientSession::log(std::string line) { emit({.kind = Event::Kind::log, .text = std::move(line)}); }

void ClientSession::endStream(uint32_t id) {
    emit({.kind = Event::Kind::end, .stream = id});
    // After the erase, later frames for this ID find no stream and are dropped.
    streams_.erase(id);
}

void ClientSession::failStream(uint32_t id, Error error, Disposition disposition) {
    emit({.kind = Event::Kind::failed, .stream = id, .error = std::move(error), .disposition = disposition});
    streams_.erase(id);
}

void ClientSession::resetStream(uint32_t id, ErrorCode code) {
    appendRstStream(output_, id, code);
    // RST_STREAM is queued even for a stream no longer tracked, but the failed event is emitted
    // only for one that still is.
    if (find(id)) failStream(id, peerFailure(streamErrorText(id, uint32_t(code)), http2Code(code)));
}

void ClientSession::connectionError(ErrorCode code, std::string reason) {
    connectionError(frameError(code, std::move(reason)));
}

void ClientSession::connectionError(const Error& error) {
    // Only the first connection error sends GOAWAY; later ones change nothing.
    if (closed_) return;
    appendGoAway(output_, 0, errorCodeOf(error));
    close(peerFailure("connection error: " + errorCodeName(errorCodeOf(error)) + ": " + error.text, error.code));
}

void ClientSession::close(const Error& error) {
    closed_ = true;
    error_ = error;
    std::vector<uint32_t> open;
    // The IDs are gathered first because failStream erases entries from streams_.
    for (const auto& [id, stream] : streams_) open.push_back(id);
    for (const uint32_t id : open) failStream(id, error);
    // Clearing the block state means no half-gathered header block remains after close.
    blockStream_ = 0;
    block_.clear();
}

}  // namespace h2
