#include "client/dial_race.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "client/connection.h"

namespace client {

// The pool holds HTTP/1.1 connections only.
bool DialRace::offer(std::shared_ptr<PooledConnection> conn) {
    return settle(std::shared_ptr<Exchange>(std::static_pointer_cast<Http1Connection>(std::move(conn))));
}

bool DialRace::settle(Result<std::shared_ptr<Exchange>> outcome) {
    std::lock_guard guard(lock_);
    if (outcome_) return false;
    outcome_.emplace(std::move(outcome));
    asio::post(signal_.get_executor(), [this, keep = keepAlive_.lock()] { signal_.cancel(); });
    return true;
}

asio::awaitable<Result<std::shared_ptr<Exchange>>> DialRace::wait() {
    {
        std::lock_guard guard(lock_);
        if (outcome_) co_return *outcome_;
    }
    co_await signal_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    std::lock_guard guard(lock_);
    // The wait was cancelled before any outcome came: the race ends there,
    // and a dial that finishes later serves the pool.
    if (!outcome_) outcome_.emplace(failure("operation was canceled"));
    co_return *outcome_;
}

}  // namespace client
