// A client thread for tests of the upstream client: connections live on it
// between requests, as they do on the server's threads. Its io_context must
// outlive the client, so stop() it before the client goes.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/upstream.h"

namespace client {

// Reads a response's body whole: the status and the body, or "failed: "
// and the text of the failure.
inline asio::awaitable<std::string> outcomeOf(Result<Response>& r) {
    if (!r) co_return "failed: " + r.error().text;
    Result<BodyBuffer> body = co_await r->readAll();
    co_return body ? std::to_string(r->status) + " " + std::string(body->view()) : "failed: " + body.error().text;
}

// Sends the GETs at once and reads no body before every head has arrived,
// so no HTTP/1.1 connection comes free for another of them: each needs its
// own.
// Each outcome as outcomeOf tells it.
inline asio::awaitable<std::vector<std::string>> fetchTogether(Client& client, std::vector<std::string> urls) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    std::vector<Result<Response>> answers(urls.size());
    size_t pending = urls.size();
    asio::steady_timer allIn(ex, asio::steady_timer::time_point::max());
    for (size_t i = 0; i < urls.size(); ++i) {
        asio::co_spawn(
            ex,
            [&, i]() -> asio::awaitable<void> {
                Result<Response> answer = co_await client.get(urls[i]);
                answers[i] = std::move(answer);
                if (--pending == 0) allIn.cancel();
            },
            asio::detached);
    }
    // A GET that fails at once may have ended them all already.
    if (pending > 0) co_await allIn.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    std::vector<std::string> outcomes;
    for (Result<Response>& answer : answers) {
        std::string outcome = co_await outcomeOf(answer);
        outcomes.push_back(std::move(outcome));
    }
    co_return outcomes;
}

class ClientThread {
public:
    ClientThread() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~ClientThread() { stop(); }

    void stop() {
        if (!thread_.joinable()) return;
        guard_.reset();
        io_.stop();
        thread_.join();
    }

    asio::any_io_executor executor() { return io_.get_executor(); }

    // Runs the coroutine that `task` makes on the thread and waits for its value.
    template <class T, class Task>
    T run(Task task) {
        std::promise<T> outcome;
        asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T value) {
            if (e) outcome.set_exception(e);
            else outcome.set_value(std::move(value));
        });
        return outcome.get_future().get();
    }

    // Runs one GET and reads its body whole, as outcomeOf tells it.
    std::string fetch(Client& client, const std::string& url) {
        return run<std::string>([&]() -> asio::awaitable<std::string> {
            Result<Response> r = co_await client.get(url);
            std::string outcome = co_await outcomeOf(r);
            co_return outcome;
        });
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

}  // namespace client
