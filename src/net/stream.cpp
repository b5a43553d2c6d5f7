/*
 * Defaults for streams that lack the optional operations: no sendFile, nothing read without
 * waiting, and onReadable built on waitReadable.
 */
#include "net/stream.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace net {

asio::awaitable<Result<int64_t>> Stream::sendFile(std::string_view, const http::FileSource&, int64_t, int64_t) {
    co_return internalFailure("sendfile: not offered by this stream");
}

size_t Stream::readArrived(std::span<char>) { return 0; }

void Stream::onReadable(std::function<void()> then) {
    // The detached coroutine captures `this`, so the stream must outlive the wait.
    asio::co_spawn(
        executor(),
        [this, then = std::move(then)]() -> asio::awaitable<void> {
            co_await waitReadable();
            then();
        },
        asio::detached);
}

}  // namespace net
