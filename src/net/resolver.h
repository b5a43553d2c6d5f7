// Host name resolution for the dialer. getaddrinfo blocks, so it runs on
// the resolver's own threads, never on an I/O thread. Lookups of one name
// that overlap in time share a single getaddrinfo call; each waiter resumes
// on its own executor. Nothing is cached: a lookup that starts after the
// previous one answered asks again.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/thread_pool.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace net {

using Addresses = std::vector<asio::ip::address>;

// A blocking lookup of one name. Failures read "lookup <host>: <cause>".
using LookupFunction = std::function<Result<Addresses>(const std::string& host)>;

// getaddrinfo for stream sockets of any family: the addresses in the order
// returned, exact duplicates dropped.
Result<Addresses> systemLookup(const std::string& host);

// The failure text for a getaddrinfo return code (and errno for EAI_SYSTEM):
// "lookup <host>: no such host" for a name the resolver does not know, else
// "lookup <host>: getaddrinfo: <message>".
Error lookupFailure(std::string_view host, int gaiCode, int errnum);

// "10.0.0.1", "::1", "[::1]", "fe80::1%eth0": the address; else nothing.
std::optional<asio::ip::address> ipLiteral(std::string_view host);

class Resolver {
public:
    explicit Resolver(LookupFunction lookup = systemLookup);
    // Waits for the lookups under way; the resolver must outlive its waiters.
    ~Resolver();
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // The addresses of `host`; an IP literal is its own answer. Cancelling
    // the wait leaves the lookup running for the other waiters.
    asio::awaitable<Result<Addresses>> resolve(std::string host);

private:
    struct Flight;
    class Waiter;

    void run(const std::string& host);

    LookupFunction lookup_;
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Flight>> flights_;  // by name
    asio::thread_pool pool_;
};

}  // namespace net
