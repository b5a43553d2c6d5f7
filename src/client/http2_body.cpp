#include "client/http2_body.h"

#include <asio/post.hpp>
#include <utility>

#include "client/run_on.h"

namespace client {

Http2Body::Http2Body(std::shared_ptr<Http2Connection> conn, std::shared_ptr<Http2Stream> stream)
    : conn_(std::move(conn)), stream_(std::move(stream)) {}

Http2Body::~Http2Body() { abandon(); }

asio::awaitable<Result<bool>> Http2Body::read(std::string& out) {
    if (!conn_) co_return true;
    Result<bool> ended = co_await runOn(conn_->home(), conn_->readBody(*stream_, out));
    if (!ended || *ended) abandon();
    co_return ended;
}

void Http2Body::abandon() {
    if (!conn_) return;
    const asio::any_io_executor home = conn_->home();
    asio::post(home, [c = std::move(conn_), s = std::move(stream_)] { c->cancel(*s); });
}

}  // namespace client
