// Frames one reply of the HTTP/1.1 server, without I/O: the status and the
// fields as the handler fixed them, the request's method, version and
// "Connection", the first piece of body and whether the handler has
// returned go in; the head bytes, the framing of each piece, what to do
// with a request body the handler left unread, and whether the connection
// may be kept come out. The connection driver does the reading and writing.
//
// Producing the head is two calls around the one step that may need input:
// beginHead says whether the unread request body must be drained first,
// bodyDrained reports how that went, writeHead writes the head.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/body.h"
#include "http/headers.h"
#include "http/request.h"

namespace server {

// What the framer needs to know of the request body at a decision.
struct BodyFacts {
    http::BodyKind kind = http::BodyKind::none;
    int64_t declared = 0;   // 0: none; -1: chunked or unknown
    int64_t remaining = 0;  // of a body with a length
    bool ended = true;
    bool watchedUnread = false;  // announced "100-continue" and not read to its end
};

// How draining an unread body went: it ended, the byte budget ran out
// first, or reading failed (a socket failure, broken framing, an early end).
enum class Drained { complete, limitReached, failed };

class ReplyFramer {
public:
    // Reading and dropping unread body bytes stops after this many.
    static constexpr int64_t unreadBodyLimit = 262144;

    // A new reply to `req`, which must outlive it. The fields' storage is
    // kept from the previous reply.
    void start(const http::Request& req, bool closeAfter);

    // Fixes the status with the handler's fields as they stand. The text is
    // a diagnostic line to log, or empty.
    std::string fixStatus(int code, const http::HeaderMap& fields);
    bool statusFixed() const { return status_ != 0; }

    // Whether `n` more body bytes may be written. A write past the declared
    // length is refused and still counted, so the reply is not kept.
    Result<void> accept(int64_t n);
    // `n` body bytes went out (or into the output buffer).
    void wrote(int64_t n) { written_ += n; }

    bool headProduced() const { return headDone_; }
    // Steps up to the unread body: true when the driver must drain up to
    // unreadBodyLimit + 1 bytes of it and report with bodyDrained.
    bool beginHead(std::string_view first, bool handlerReturned, const BodyFacts& body);
    void bodyDrained(Drained result);
    // Appends the head to `out`; the text is a diagnostic line, or empty.
    std::string writeHead(std::string& out, std::string_view date);

    // Body bytes pass through the framer: none for HEAD, each piece a chunk
    // in a chunked reply.
    bool sendsBody() const { return method_ != "HEAD"; }
    // Whether a file may go out as it is, straight after the head.
    bool sendsRawFile() const { return sendsBody() && declared_ >= 0; }
    void beginPiece(std::string& out, size_t n) const;
    void endPiece(std::string& out) const;
    // The end of the body: the last chunk of a chunked reply.
    void writeEnd(std::string& out) const;

    // After the reply: true when the driver must drain up to unreadBodyLimit
    // bytes of the unread body and report with bodyClosed.
    bool closeBody(const BodyFacts& body);
    void bodyClosed(Drained result);

    bool keep(bool writeFailed) const;
    // A connection not kept after a body limit hit or a body given up waits
    // a little with its sending side shut before it closes.
    bool lingers() const { return bodyLimitHit_ || givenUpEarly_; }

private:
    std::string_view method_;
    int major_ = 1;
    int minor_ = 1;
    std::string_view requestConnection_;

    int status_ = 0;
    http::HeaderMap fields_;
    std::string_view first_;
    int64_t declared_ = -1;
    int64_t written_ = 0;
    bool headDone_ = false;
    bool chunked_ = false;
    bool close_ = false;
    bool bodyLimitHit_ = false;
    bool givenUpEarly_ = false;
    bool addLength_ = false;
    std::string_view addConnection_;
};

}  // namespace server
