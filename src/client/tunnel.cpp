#include "client/tunnel.h"

#include <array>
#include <string>

#include "client/request_head.h"
#include "client/response_reader.h"
#include "client/socks5.h"
#include "client/socks5_driver.h"

namespace client {

namespace {

asio::awaitable<Result<std::unique_ptr<net::Stream>>> connectTunnel(std::unique_ptr<net::Stream> stream,
                                                                    const Route& r) {
    const std::string request = connectRequest(r.targetAddress, credentials(*r.proxy));
    const std::array<asio::const_buffer, 1> out{asio::buffer(request)};
    const Result<void> written = co_await stream->write(out);
    if (!written) co_return written.error();
    // The answer is read a byte at a time so that nothing of the tunnel is
    // taken with it; it is a few dozen bytes.
    ResponseReader reader;
    reader.start("CONNECT");
    ResponseHead head;
    std::string pending;
    for (;;) {
        char byte = 0;
        const Result<size_t> n = co_await stream->readSome({&byte, 1});
        if (!n) co_return n.error();
        if (*n == 1) pending.push_back(byte);
        size_t used = 0;
        const auto s = reader.feed(pending, *n == 0, head, used);
        pending.erase(0, used);
        if (s == ResponseReader::Status::failed) co_return reader.error();
        if (s == ResponseReader::Status::done) break;
    }
    const Result<void> open = tunnelAnswer(head);
    if (!open) co_return open.error();
    co_return std::move(stream);
}


}  // namespace

asio::awaitable<Result<std::unique_ptr<net::Stream>>> openTunnel(std::unique_ptr<net::Stream> stream, const Route& r) {
    if (r.proxy->scheme == "socks5") {
        const HostPort target = splitAddress(r.targetAddress);
        Socks5Handshake handshake(r.proxyAddress, target.host, target.port,
                                  {r.proxy->user, r.proxy->password});
        const Result<void> done = co_await socks5Connect(*stream, handshake);
        if (!done) co_return done.error();
        co_return std::move(stream);
    }
    if (r.target.scheme != "https") co_return std::move(stream);
    co_return co_await connectTunnel(std::move(stream), r);
}

}  // namespace client
