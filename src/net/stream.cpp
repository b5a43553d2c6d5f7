#include "net/stream.h"

namespace net {

asio::awaitable<Result<int64_t>> Stream::sendFile(std::string_view, const http::FileSource&, int64_t, int64_t) {
    co_return internalFailure("sendfile: not offered by this stream");
}

}  // namespace net
