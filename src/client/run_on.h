// Running a coroutine where its objects live and coming back.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace client {

// Runs `operation` on `home`: directly when the caller already runs there,
// else through the home's queue, and resumes the caller on its own.
template <class T>
asio::awaitable<T> runOn(asio::any_io_executor home, asio::awaitable<T> operation) {
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    if (here == home) co_return co_await std::move(operation);
    co_return co_await asio::co_spawn(home, std::move(operation), asio::use_awaitable);
}

}  // namespace client
