#include "client/handshake.h"

#include <chrono>
#include <string>
#include <vector>

#include "client/idna.h"
#include "tls/tls_stream.h"

namespace client {

namespace {

constexpr std::chrono::seconds kHandshakeLimit{10};

}  // namespace

asio::awaitable<Result<SecuredStream>> secureStream(std::unique_ptr<net::Stream> stream, std::string serverName) {
    // The name as the target address has it: ASCII, as certificates hold
    // names. IP literals are not names and stay as they are.
    if (Result<std::string> ascii = idnaToAscii(serverName)) serverName = std::move(*ascii);
    std::vector<std::string> protocols{"h2", "http/1.1"};
    Result<std::unique_ptr<tls::TlsStream>> secured =
        co_await tls::connectTls(std::move(stream), std::move(serverName), std::move(protocols), kHandshakeLimit);
    if (!secured) co_return secured.error();
    std::string protocol = (*secured)->protocol();
    co_return SecuredStream{std::move(*secured), std::move(protocol)};
}

}  // namespace client
