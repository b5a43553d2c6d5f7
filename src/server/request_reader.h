// Reads one request head from buffered bytes: the request line, the header
// fields, the body framing and the acceptance rules. It knows no socket: the
// connection feeds it what it has buffered and is told how much was used.
// It does not read bodies (see chunked.h) and keeps no limit of its own; the
// read allowance is the connection's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/body.h"
#include "http/field_lines.h"
#include "http/request.h"

namespace server {

using http::BodyKind;

class RequestReader {
public:
    enum class Status { needMore, done, failed };
    enum class Failure {
        none,
        noRequest,  // the input ended before the first byte of a request
        syntax,     // plain 400 (or 431 when the allowance ran out)
        rejected,   // 400 with a reason, shown in reason()
    };

    // Starts a new request; after a POST up to 4 bytes of CR/LF are skipped.
    void start(bool afterPost);

    // Consumes whole lines of `in`; `atEnd` says no more input will come.
    // `used` is how many bytes of `in` were consumed.
    Status feed(std::string_view in, bool atEnd, http::Request& req, size_t& used);

    Failure failure() const { return failure_; }
    std::string_view reason() const { return reason_; }
    // Whether the failure happened while reading the head (where a spent
    // read allowance turns it into a 431) rather than in the checks after it.
    bool failedInHead() const { return failedInHead_; }
    // Whether no byte of a request has been taken since start, so that a
    // reader started afresh would go on alike: started after a POST when
    // skipsLineBreaks() says so.
    bool untouched() const { return !sawByte_ && state_ != State::done; }
    bool skipsLineBreaks() const { return state_ == State::skipCRLF; }
    BodyKind bodyKind() const { return bodyKind_; }
    bool isPreface() const { return preface_; }

private:
    enum class State { skipCRLF, requestLine, fields, done };

    Status fail(Failure f, std::string_view reason = {});
    bool parseRequestLine(std::string_view line, http::Request& req);
    Status finishHead(http::Request& req);
    bool frameBody(http::Request& req);
    Status checkAccepted(http::Request& req);

    State state_ = State::requestLine;
    Failure failure_ = Failure::none;
    std::string_view reason_;
    bool failedInHead_ = true;
    bool sawByte_ = false;
    bool preface_ = false;
    BodyKind bodyKind_ = BodyKind::none;
    http::LineFinder lines_;
    http::FieldReader fields_;
};

}  // namespace server
