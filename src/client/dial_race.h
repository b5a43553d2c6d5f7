// A request that waits for its dial, or for a connection of its key that
// another request frees first, whichever comes first.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "base/result.h"
#include "client/exchange.h"
#include "client/pool.h"

namespace client {

class DialRace final : public ConnectionWaiter {
public:
    explicit DialRace(asio::any_io_executor ex) : signal_(ex, asio::steady_timer::time_point::max()) {}

    bool offer(std::shared_ptr<PooledConnection> conn) override;
    // The first outcome wins; false for a later one.
    bool settle(Result<std::shared_ptr<Exchange>> outcome);
    // On the executor it was made with.
    asio::awaitable<Result<std::shared_ptr<Exchange>>> wait();

    std::weak_ptr<DialRace> keepAlive_;

private:
    std::mutex lock_;
    std::optional<Result<std::shared_ptr<Exchange>>> outcome_;
    asio::steady_timer signal_;
};

}  // namespace client
