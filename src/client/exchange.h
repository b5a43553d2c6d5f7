// The seam between the connection a request goes on and the protocol it is
// spoken in. The transport picks a connection and hands it the request;
// the protocol writes it, reads the answer's head and hands back the body
// as a handle. The transport knows no protocol's bytes, and a protocol
// knows nothing of routes, proxies or pools beyond its own connection.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/result.h"
#include "http/client_message.h"

namespace client {

// What may be done about a failed exchange.
enum class Disposition {
    final,                     // the request fails with the exchange's text
    againOnAnotherConnection,  // nothing of it was taken: a reused connection had gone stale
    againNow,                  // the connection had no room for it: send it again at once
};

struct ExchangeFailure {
    Error error;
    Disposition disposition = Disposition::final;
};

// The body of a response, still on its connection. It gives its connection
// up on the connection's home: to the pool when the body was read to its
// end, else closed, also when the handle is dropped before the end.
class IncomingBody {
public:
    virtual ~IncomingBody() = default;

    // Appends the next piece of payload as it came (a gzip coding is the
    // reader's to undo); true once the body has ended, and again, with
    // nothing appended, at every read after that.
    virtual asio::awaitable<Result<bool>> read(std::string& out) = 0;
    // Gives the body up: its connection is closed.
    virtual void abandon() = 0;
    // Where reading the body in many pieces costs least: the home of an
    // exclusive connection, where the reader may decode in the same trip.
    // Nothing when the reader should stay where it is: the body came whole,
    // or a shared connection hands its bytes over to the reader's thread.
    virtual std::optional<asio::any_io_executor> readsBestOn() const = 0;
};

struct Answer {
    http::ClientResponseHead head;
    std::unique_ptr<IncomingBody> body;
};

using ExchangeOutcome = std::variant<Answer, ExchangeFailure>;

// A connection that carries requests in its protocol.
class Exchange {
public:
    virtual ~Exchange() = default;

    // From any thread; the outcome comes back on the caller's.
    virtual asio::awaitable<ExchangeOutcome> send(const http::ClientRequest& request) = 0;
    // From any thread: a new connection that no request took (another one
    // was freed first) goes where free connections go, or is closed.
    virtual void spare() = 0;
};

}  // namespace client
