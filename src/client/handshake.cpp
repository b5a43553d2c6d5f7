#include "client/handshake.h"

namespace client {

asio::awaitable<Result<std::unique_ptr<net::Stream>>> secureStream(std::unique_ptr<net::Stream> stream,
                                                                   std::string) {
    stream->close();
    co_return failure("tls: handshake not available");
}

}  // namespace client
