#include "net/resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "base/ascii.h"
#include "os/system_message.h"

namespace net {

namespace {

// Lookups of different names run side by side on this many threads; more
// wait their turn.
constexpr int lookupThreads = 4;

using Answer = std::shared_ptr<const Result<Addresses>>;
// Thread-safe, so that a lookup thread can hand the answer over while the
// waiter lives on its own executor.
using Channel = asio::experimental::concurrent_channel<void(std::error_code, Answer)>;

std::optional<asio::ip::address> addressOf(const addrinfo& ai) {
    if ((ai.ai_family != AF_INET && ai.ai_family != AF_INET6) || ai.ai_addrlen > sizeof(sockaddr_storage))
        return std::nullopt;
    asio::ip::tcp::endpoint ep;
    std::memcpy(ep.data(), ai.ai_addr, ai.ai_addrlen);
    ep.resize(ai.ai_addrlen);
    return ep.address();
}

}  // namespace

Error lookupFailure(std::string_view host, int gaiCode, int errnum) {
    std::string text = "lookup " + std::string(host) + ": ";
    switch (gaiCode) {
    case EAI_NONAME:
    case EAI_NODATA: return failure(text + "no such host");
    case EAI_SYSTEM: return failure(text + "getaddrinfo: " + systemMessage(errnum));
    default: {
        std::string message = ::gai_strerror(gaiCode);
        if (!message.empty()) message[0] = asciiLower(message[0]);
        return failure(text + "getaddrinfo: " + message);
    }
    }
}

Result<Addresses> systemLookup(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) return lookupFailure(host, rc, errno);
    Addresses found;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        std::optional<asio::ip::address> a = addressOf(*ai);
        if (a && std::find(found.begin(), found.end(), *a) == found.end()) found.push_back(*a);
    }
    ::freeaddrinfo(list);
    if (found.empty()) return lookupFailure(host, EAI_NONAME, 0);
    return found;
}

std::optional<asio::ip::address> ipLiteral(std::string_view host) {
    bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    std::error_code ec;
    asio::ip::address a = asio::ip::make_address(host, ec);
    if (ec || (bracketed && !a.is_v6())) return std::nullopt;
    return a;
}

struct Resolver::Flight {
    std::vector<Channel*> waiters;
};

// A resolve call's place on its name's flight, starting the flight when
// there is none. However the call ends (answered, cancelled, or its
// coroutine destroyed while suspended) it leaves the list, so a lookup
// thread never sends to a channel that is gone.
class Resolver::Waiter {
public:
    Waiter(Resolver& resolver, const std::string& host, const asio::any_io_executor& ex)
        : channel(ex, 1), resolver_(resolver), host_(host) {
        std::lock_guard lock(resolver_.mutex_);
        std::unique_ptr<Flight>& flight = resolver_.flights_[host_];
        if (!flight) {
            flight = std::make_unique<Flight>();
            asio::post(resolver_.pool_, [&r = resolver_, host] { r.run(host); });
        }
        flight->waiters.push_back(&channel);
    }

    ~Waiter() {
        std::lock_guard lock(resolver_.mutex_);
        auto it = resolver_.flights_.find(host_);
        if (it != resolver_.flights_.end()) std::erase(it->second->waiters, &channel);
    }

    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    Channel channel;

private:
    Resolver& resolver_;
    const std::string& host_;
};

Resolver::Resolver(LookupFunction lookup) : lookup_(std::move(lookup)), pool_(lookupThreads) {}

Resolver::~Resolver() { pool_.join(); }

void Resolver::run(const std::string& host) {
    Answer answer = std::make_shared<const Result<Addresses>>(lookup_(host));
    std::lock_guard lock(mutex_);
    auto it = flights_.find(host);
    // A buffer of one holds the answer until its waiter asks for it.
    for (Channel* waiter : it->second->waiters) waiter->try_send(std::error_code(), answer);
    flights_.erase(it);
}

asio::awaitable<Result<Addresses>> Resolver::resolve(std::string host) {
    std::optional<asio::ip::address> literal = ipLiteral(host);
    if (literal) co_return Addresses{*literal};
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    Waiter waiter(*this, host, ex);
    auto [ec, answer] = co_await waiter.channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return failure("lookup " + host + ": " + systemMessage(ECANCELED));
    co_return *answer;
}

}  // namespace net
