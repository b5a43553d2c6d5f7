/*
 * Opens the tunnel that matches the route's proxy. A "socks5" proxy gets a SOCKS5 CONNECT for any
 * target, offering the proxy URL's user and password. Any other proxy gets an HTTP CONNECT only
 * for an "https" target. The stream's ownership passes in and comes back on success.
 */
#include "client/tunnel.h"

#include "client/connect_tunnel.h"
#include "client/connect_tunnel_driver.h"
#include "client/socks5.h"
#include "client/socks5_driver.h"

namespace client {

asio::awaitable<Result<std::unique_ptr<net::Stream>>> openTunnel(std::unique_ptr<net::Stream> stream, const Route& r) {
    if (r.proxy->scheme == "socks5") {
        // The target address always carries a port, so splitAddress gives the handshake the host
        // and the port digits it needs.
        const HostPort target = splitAddress(r.targetAddress);
        Socks5Handshake handshake(r.proxyAddress, target.host, target.port, {r.proxy->user, r.proxy->password});
        const Result<void> done = co_await socks5Connect(*stream, handshake);
        if (!done) co_return done.error();
        co_return std::move(stream);
    }
    // A plain "http" target goes through the HTTP proxy as it is, and the stream is returned
    // untouched.
    if (r.target.scheme != "https") co_return std::move(stream);
    ConnectTunnel tunnel(r.targetAddress, credentials(*r.proxy));
    const Result<void> open = co_await openConnectTunnel(stream, tunnel);
    if (!open) co_return open.error();
    co_return std::move(stream);
}

}  // namespace client
