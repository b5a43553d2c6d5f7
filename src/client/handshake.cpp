#include "client/handshake.h"

namespace client {

asio::awaitable<Result<SecuredStream>> secureStream(std::unique_ptr<net::Stream> stream, std::string) {
    stream->close();
    co_return failure("tls: handshake not available");
}

}  // namespace client
