/*
 * Reads an HTTP/2 answer's body. For a live stream, each read runs the connection's readBody on
 * its home executor; for a stream already over, the bytes are taken here. At the end, or on a
 * failure, the handle gives the stream up, which posts its cancellation to home.
 */
#include "client/http2_body.h"

#include <asio/post.hpp>
#include <utility>

#include "client/run_on.h"

namespace client {

Http2Body::Http2Body(std::shared_ptr<Http2Connection> conn, std::shared_ptr<Http2Stream> stream)
    : conn_(std::move(conn)), stream_(std::move(stream)) {}

Http2Body::Http2Body(std::shared_ptr<Http2Stream> over) : stream_(std::move(over)) {}

Http2Body::~Http2Body() { abandon(); }

asio::awaitable<Result<bool>> Http2Body::read(std::string& out) {
    if (!stream_) co_return true;
    Result<bool> ended;
    if (conn_) ended = co_await runOn(conn_->home(), conn_->readBody(*stream_, out));
    else ended = takeOver(out);
    // Once given up, the stream is gone, so every later read returns ended at once.
    if (!ended || *ended) abandon();
    co_return ended;
}

Result<bool> Http2Body::takeOver(std::string& out) {
    // A stream over always has something to tell.
    std::optional<Result<bool>> taken = stream_->take(out, out.size());
    return std::move(*taken);
}

void Http2Body::abandon() {
    if (!conn_) {
        stream_.reset();
        return;
    }
    const asio::any_io_executor home = conn_->home();
    asio::post(home, [c = std::move(conn_), s = std::move(stream_)] { c->cancel(*s); });
}

}  // namespace client
