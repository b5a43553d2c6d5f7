/*
 * Connects a route in layers. dialAddress checks the port and makes the TCP connection to the
 * route's dial address. A proxy route then opens its tunnel over that stream, and an https target
 * ends with a TLS handshake named for the target's host. A failure at any layer returns at once.
 */
#include "client/dial.h"

#include <asio/this_coro.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "client/tunnel.h"
#include "net/tcp_stream.h"

namespace client {

namespace {

// A port that no socket can name is refused before anything is dialled.
asio::awaitable<Result<asio::ip::tcp::socket>> dialAddress(asio::any_io_executor ex, net::Resolver& resolver,
                                                           std::string_view address, const net::DialOptions& options) {
    const HostPort to = splitAddress(address);
    const std::optional<uint16_t> port = portNumber(to.port);
    if (!port) co_return failure("dial tcp: address " + std::string(address) + ": invalid port");
    Result<asio::ip::tcp::socket> socket = co_await net::dial(ex, resolver, to.host, *port, options);
    co_return socket;
}

}  // namespace

asio::awaitable<Result<SecuredStream>> dialStream(const Route& r, net::Resolver& resolver,
                                                  const net::DialOptions& options) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    Result<asio::ip::tcp::socket> socket = co_await dialAddress(ex, resolver, r.dialAddress(), options);
    if (!socket) {
        Error e = socket.error();
        // The prefix tells a failed dial to a proxy apart from a failed dial to the target.
        if (r.proxy) e.text = "proxyconnect tcp: " + e.text;
        co_return e;
    }
    std::error_code ec;
    // If the peer's endpoint cannot be read, the stream is named "unknown" rather than failing the
    // dial.
    const asio::ip::tcp::endpoint remote = socket->remote_endpoint(ec);
    std::unique_ptr<net::Stream> stream =
        std::make_unique<net::TcpStream>(std::move(*socket), ec ? std::string("unknown") : net::endpointText(remote));
    if (r.proxy) {
        // The tunnel takes the TCP stream and gives back the stream to speak through.
        Result<std::unique_ptr<net::Stream>> tunnel = co_await openTunnel(std::move(stream), r);
        if (!tunnel) co_return tunnel.error();
        stream = std::move(*tunnel);
    }
    // Any scheme other than "https" gets the plain stream with an empty protocol.
    if (r.target.scheme != "https") co_return SecuredStream{std::move(stream), ""};
    Result<SecuredStream> secured = co_await secureStream(std::move(stream), hostname(r.target));
    co_return secured;
}

}  // namespace client
