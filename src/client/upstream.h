// upstreamGet: the one GET of the upstream client. It reads the URL, sends
// the request through the shared transport and follows redirects; the
// response's body is read to its end by readAll, decoded when the upstream
// host sent it gzip-encoded.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "client/body_budget.h"
#include "client/body_buffer.h"
#include "client/gzip.h"
#include "client/transport.h"
#include "http/headers.h"

namespace client {

class Response {
public:
    int status = 0;
    http::HeaderMap header;
    int64_t contentLength = -1;  // -1 when unknown, and after gzip decoding

    // The whole body; its connection goes back to the pool at its end. A
    // failure's text is the cause alone. The body's buffer counts against
    // the client's body budget until this response is destroyed; a failed
    // read gives its share back at once.
    asio::awaitable<Result<BodyBuffer>> readAll();

private:
    friend class Client;
    // Read where the body says reading costs least: for a body on an
    // exclusive connection, one trip to its home and back, however many
    // pieces it comes in.
    asio::awaitable<Result<BodyBuffer>> readAllHere();
    // Gives the rest of the body up: its connection is closed.
    Error abandonWith(Error failed);

    std::unique_ptr<IncomingBody> body_;
    bool gzip_ = false;
    GzipDecoder decoder_;
    BodyCharge charge_;
};

class Client {
public:
    explicit Client(TransportOptions options = {}, BodyBudget& budget = processBodyBudget())
        : transport_(std::move(options)), budget_(budget) {}

    asio::awaitable<Result<Response>> get(std::string_view url);

    Transport& transport() { return transport_; }

private:
    asio::awaitable<Result<Answer>> sendOne(OutgoingRequest& request);

    Transport transport_;
    BodyBudget& budget_;
};

// The process-wide client, made on first use.
Client& sharedClient();

inline asio::awaitable<Result<Response>> upstreamGet(std::string_view url) { return sharedClient().get(url); }

}  // namespace client
