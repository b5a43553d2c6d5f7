// The body handle of an HTTP/2 answer. Its stream shares the connection
// with others, so the connection's home only moves bytes: each read takes
// what has arrived there in one trip and brings it back to the reader's
// own thread, where a gzip coding is undone (readsBestOn says nothing).
// What was taken is reported to the session, which tops the stream's
// window up. Dropped before its end, the stream is cancelled on home; the
// connection goes on with its other streams.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "client/exchange.h"
#include "client/http2_connection.h"

namespace client {

class Http2Body final : public IncomingBody {
public:
    Http2Body(std::shared_ptr<Http2Connection> conn, std::shared_ptr<Http2Stream> stream);
    // A stream over already, which no other thread touches any more.
    explicit Http2Body(std::shared_ptr<Http2Stream> over);
    ~Http2Body() override;

    asio::awaitable<Result<bool>> read(std::string& out) override;
    void abandon() override;
    std::optional<asio::any_io_executor> readsBestOn() const override { return std::nullopt; }

private:
    // Reads a stream that is over, here.
    Result<bool> takeOver(std::string& out);

    // Both are let go on home, the stream cancelled there unless it ended.
    std::shared_ptr<Http2Connection> conn_;  // none once given up, or for a stream over
    std::shared_ptr<Http2Stream> stream_;    // none once given up
};

}  // namespace client
