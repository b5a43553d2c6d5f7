// The options every TCP connection of ours gets, accepted or dialled: no
// Nagle delay, and keep-alive probes after `keepAliveSeconds` of idleness,
// then every `keepAliveSeconds`. Failures to set them are ignored.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace net {

inline void setUpConnection(int fd, int keepAliveSeconds) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepAliveSeconds, sizeof keepAliveSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepAliveSeconds, sizeof keepAliveSeconds);
}

}  // namespace net
