// The body handle of an HTTP/1.1 answer. The connection is exclusive to
// the body until its end, so the body is read where the connection lives,
// and a reader may decode there in the same trip (readsBestOn). A body
// that came whole with its head needs nothing from there but the hand-back.
#pragma once

#include <memory>
#include <string>

#include "client/connection.h"
#include "client/exchange.h"

namespace client {

class Http1Body final : public IncomingBody {
public:
    // `payload` came with the head; `whole` says the body ended within it,
    // and `idle` that the connection has then started its idle watch.
    Http1Body(std::shared_ptr<Http1Connection> conn, std::string payload, bool whole, bool idle);
    ~Http1Body() override;

    asio::awaitable<Result<bool>> read(std::string& out) override;
    void abandon() override;
    std::optional<asio::any_io_executor> readsBestOn() const override;

private:
    asio::awaitable<Result<bool>> readOnHome(std::string& out);

    std::shared_ptr<Http1Connection> conn_;  // none once given up
    std::string payload_;                    // came with the head, not read yet
    bool whole_ = false;
    bool idle_ = false;
};

}  // namespace client
