/*
 * Opens the listening TCP socket for ":port" and runs its accept loop. listenTCP asks
 * probeFamilies, once per process, whether IPv4 sockets exist and whether an IPv6 socket takes
 * IPv4-mapped addresses, and from that picks one dual-stack IPv6 socket or an IPv4 one. acceptLoop
 * calls accept4 on the acceptor's descriptor itself. classify sorts each errno into a quiet retry,
 * a logged back-off whose wait nextAcceptDelay doubles, or the end of the loop, and networkError
 * formats every failure.
 */
#include "net/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "log/log.h"
#include "net/tcp_options.h"
#include "os/system_message.h"

namespace net {

namespace {

// The accept loop lets the other work on its thread run after this many
// accepts, so a steady stream of new connections cannot starve the open ones.
constexpr int acceptBatch = 32;

struct Families {
    bool ipv4 = false;
    bool ipv4Mapped = false;
};

// Binds a throwaway IPv6 stream socket and reports whether the kernel allowed it. With `mapped`,
// IPV6_V6ONLY is off and the address is the one set byte by byte below; otherwise it is the IPv6
// loopback.
bool bindsLoopback(bool mapped) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int v6only = mapped ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    if (mapped) {
        a.sin6_addr.s6_addr[10] = a.sin6_addr.s6_addr[11] = 0xff;
        a.sin6_addr.s6_addr[12] = 127;
        a.sin6_addr.s6_addr[15] = 1;
    } else {
        a.sin6_addr = in6addr_loopback;
    }
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Probed once per process; concurrent first callers wait for the first.
const Families& probeFamilies() {
    // IPv4 counts as present when an AF_INET stream socket can be created at all.
    static const Families families = [] {
        Families f;
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            f.ipv4 = true;
            ::close(fd);
        }
        f.ipv4Mapped = bindsLoopback(true);
        return f;
    }();
    return families;
}

// Keep-alive probes of accepted connections, idle time and interval alike.
constexpr int acceptedKeepAliveSeconds = 180;

enum class AcceptFailure { retryQuietly, temporary, fatal };

// EAGAIN, EINTR and a pending connection's own failures just retry. Running out of descriptors or
// memory, or an aborted connection, gets a logged back-off. Any other errno ends the loop.
AcceptFailure classify(int err) {
    switch (err) {
    case EAGAIN:
    case EINTR:
    case ECONNRESET:
    // A pending connection's own network errors, which Linux passes on.
    case EPROTO:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP: return AcceptFailure::retryQuietly;
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: return AcceptFailure::temporary;
    default: return AcceptFailure::fatal;
    }
}

}  // namespace

std::string networkError(std::string_view op, std::string_view address, std::string_view call, int errnum) {
    std::string text(op);
    text += " tcp ";
    text += address;
    text += ": ";
    if (!call.empty()) {
        text += call;
        text += ": ";
    }
    return text + systemMessage(errnum);
}

Result<Listener> listenTCP(std::string_view address) {
    int port = -1;
    size_t colon = address.rfind(':');
    // Only the form ":port" is parsed: text before the colon, or no colon, leaves port at -1 and
    // so fails below, as does a number past 65535.
    if (colon == 0) std::from_chars(address.data() + 1, address.data() + address.size(), port);
    if (port < 0 || port > 65535) return failure("listen tcp " + std::string(address) + ": invalid address");

    const Families& f = probeFamilies();
    Listener l;
    // IPv6 is chosen when mapped addresses work, so one socket serves both families, or when no
    // IPv4 socket can be made; ":9999" then gives "[::]:9999".
    l.ipv6 = f.ipv4Mapped || !f.ipv4;
    l.localText = (l.ipv6 ? "[::]:" : "0.0.0.0:") + std::to_string(port);
    auto fail = [&](const char* call) {
        // errno is saved before close, which may overwrite it.
        int err = errno;
        if (l.fd >= 0) ::close(l.fd);
        return failure(networkError("listen", address, call, err));
    };
    l.fd = ::socket(l.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (l.fd < 0) return fail("socket");
    // Reuse only lets a port in TIME_WAIT be taken again; a port that a live
    // socket holds is still refused.
    int on = 1;
    ::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int rc;
    if (l.ipv6) {
        // With V6ONLY off, IPv4 clients reach this socket as mapped addresses.
        int off = 0;
        ::setsockopt(l.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(uint16_t(port));
        a.sin6_addr = in6addr_any;
        rc = ::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        rc = ::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) return fail("bind");
    if (::listen(l.fd, SOMAXCONN) != 0) return fail("listen");
    return l;
}

std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous) {
    using std::chrono::milliseconds;
    if (previous == milliseconds(0)) return milliseconds(5);
    return std::min(previous * 2, milliseconds(1000));
}

std::string delayText(std::chrono::milliseconds d) {
    if (d >= std::chrono::seconds(1)) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

asio::awaitable<Error> acceptLoop(asio::ip::tcp::acceptor& acceptor, const std::string& localText,
                                  std::function<void(int fd)> onConnection) {
    constexpr auto awaitTuple = asio::experimental::as_tuple(asio::use_awaitable);
    std::chrono::milliseconds delay(0);
    // One timer serves every back-off wait.
    asio::steady_timer timer(acceptor.get_executor());
    int accepted = 0;
    for (;;) {
        // The descriptor is non-blocking, so an empty queue yields EAGAIN rather than a block.
        int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            // A success resets the back-off, so the next temporary failure waits 5 ms again.
            delay = std::chrono::milliseconds(0);
            setUpConnection(fd, acceptedKeepAliveSeconds);
            onConnection(fd);
            if (++accepted == acceptBatch) {
                accepted = 0;
                // Posting the coroutine again puts it behind the handlers already queued on the
                // executor.
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
            continue;
        }
        int err = errno;
        switch (classify(err)) {
        case AcceptFailure::retryQuietly:
            // Only EAGAIN means the queue is empty and needs a readiness wait; the other quiet
            // errors retry accept4 at once.
            if (err == EAGAIN) {
                auto [ec] = co_await acceptor.async_wait(asio::ip::tcp::acceptor::wait_read, awaitTuple);
                if (ec) co_return failure(networkError("accept", localText, "accept", ec.value()));
            }
            continue;
        case AcceptFailure::temporary: {
            // Waits go 5, 10, 20 ... 640 ms, then 1000 ms, since 1280 is capped.
            delay = nextAcceptDelay(delay);
            logMessage("http: Accept error: " + networkError("accept", localText, "accept", err) + "; retrying in " +
                       delayText(delay));
            timer.expires_after(delay);
            co_await timer.async_wait(awaitTuple);
            continue;
        }
        case AcceptFailure::fatal: co_return failure(networkError("accept", localText, "accept", err));
        }
    }
}

}  // namespace net
