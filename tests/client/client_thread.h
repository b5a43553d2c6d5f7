// A client thread for tests of the upstream client: connections live on it
// between requests, as they do on the server's threads. Its io_context must
// outlive the client, so stop() it before the client goes.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "client/upstream.h"

namespace client {

// Reads a response's body whole: the status and the body, or "failed: "
// and the text of the failure.
inline asio::awaitable<std::string> outcomeOf(Result<Response>& r) {
    if (!r) co_return "failed: " + r.error().text;
    Result<std::string> body = co_await r->readAll();
    co_return body ? std::to_string(r->status) + " " + *body : "failed: " + body.error().text;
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
