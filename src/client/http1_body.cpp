/*
 * Hands out an HTTP/1.1 answer's body: first the bytes that came with the head, then, for a body
 * that did not end there, reads made on the connection's home executor. At the body's end the
 * connection is released, or, for a whole body, put idle or closed. A handle dropped early closes
 * it on home.
 */
#include "client/http1_body.h"

#include <asio/post.hpp>
#include <utility>

namespace client {

Http1Body::Http1Body(std::shared_ptr<Http1Connection> conn, std::string payload, bool whole, bool idle)
    : conn_(std::move(conn)), payload_(std::move(payload)), whole_(whole), idle_(idle) {}

Http1Body::~Http1Body() { abandon(); }

asio::awaitable<Result<bool>> Http1Body::read(std::string& out) {
    if (!payload_.empty()) {
        out.append(payload_);
        payload_.clear();
        // Not reported as ended even for a whole body: the next read hands the connection back and
        // says ended.
        co_return false;
    }
    if (!conn_) co_return true;
    if (!whole_) {
        Result<bool> ended = co_await runOn(conn_->home(), readOnHome(out));
        co_return ended;
    }
    if (idle_) std::exchange(conn_, nullptr)->putIdle();
    else abandon();
    co_return true;
}

asio::awaitable<Result<bool>> Http1Body::readOnHome(std::string& out) {
    Result<bool> ended = co_await conn_->readBody(out);
    if (ended && *ended) std::exchange(conn_, nullptr)->release();
    co_return ended;
}

void Http1Body::abandon() {
    if (!conn_) return;
    // The connection is closed, and let go, where it lives.
    const asio::any_io_executor home = conn_->home();
    asio::post(home, [c = std::move(conn_)] { c->close(); });
}

std::optional<asio::any_io_executor> Http1Body::readsBestOn() const {
    if (whole_ || !conn_) return std::nullopt;
    return conn_->home();
}

}  // namespace client
