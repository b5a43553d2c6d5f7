// The TCP listener: address-family probe, the listening socket, and the
// accept loop with its back-off for temporary failures.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace net {

// "accept tcp [::]:9999: accept: too many open files"
std::string networkError(std::string_view op, std::string_view address, std::string_view call, int errnum);

struct Listener {
    int fd = -1;
    bool ipv6 = false;
    std::string localText;  // "[::]:9999" or "0.0.0.0:9999"
};

// Listens on ":port" (all interfaces): one dual-stack IPv6 socket where
// IPv4-mapped addresses work, else an IPv4 socket.
Result<Listener> listenTCP(std::string_view address);

// The accept loop's wait after a temporary failure: 5 ms, doubling, at most 1 s.
std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous);
// "5ms" ... "640ms", "1s".
std::string delayText(std::chrono::milliseconds d);

// Accepts until a failure that is not temporary, which it returns. Each
// accepted descriptor, already set up and non-blocking, goes to `onConnection`.
// Every few accepts it yields to the other work on its executor.
asio::awaitable<Error> acceptLoop(asio::ip::tcp::acceptor& acceptor, const std::string& localText,
                                  std::function<void(int fd)> onConnection);

}  // namespace net
