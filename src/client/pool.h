// The idle pool of HTTP/1.1 upstream connections, and the requests waiting
// for a connection of their key while they dial. Only list operations
// happen under its lock: closing, dialing and watching are the caller's.
//
// Idle connections are kept per key in the order they became free; the one
// freed most recently is taken first. At most 2 are kept per key and 100
// in all; past 100 the one idle longest, under any key, is pushed out. A
// freed connection goes straight to a request of its key that waits for
// its dial, the oldest first.
//
// Each idle connection's idle time starts afresh when it joins the pool.
// The pool only stamps and answers; the connection's own timer asks it
// when the time may be up, so that a return costs no timer of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace client {

struct ConnectionKey {
    std::string proxy;    // the proxy URL as text; "" without a proxy
    std::string scheme;   // of the target
    std::string address;  // the target address; "" for "http" through an HTTP proxy
    bool operator==(const ConnectionKey&) const = default;
};

class PooledConnection {
public:
    virtual ~PooledConnection() = default;
    virtual const ConnectionKey& key() const = 0;
};

// A request that waits for a freed connection while its own dial runs.
class ConnectionWaiter {
public:
    virtual ~ConnectionWaiter() = default;
    // Called under no lock, once at most; false when the waiter no longer
    // wants one (it got its dial's connection meanwhile).
    virtual bool offer(std::shared_ptr<PooledConnection> conn) = 0;
};

class IdlePool {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t perKey = 2;
    static constexpr size_t inAll = 100;

    explicit IdlePool(Clock::duration idleFor = std::chrono::seconds(90)) : idleFor_(idleFor) {}
    Clock::duration idleFor() const { return idleFor_; }

    // The idle connection of `key` freed most recently, or nullptr. One
    // whose idle time is up by `now` is closing and is passed over.
    std::shared_ptr<PooledConnection> take(const ConnectionKey& key, Clock::time_point now = Clock::now());

    // A connection free for another request: to a waiter of its key, else
    // into the pool, idle from `now`. What comes back must be closed: the
    // connection itself when its key is full, or the one pushed out to make
    // room.
    std::shared_ptr<PooledConnection> put(std::shared_ptr<PooledConnection> conn, Clock::time_point now = Clock::now());

    // Takes an idle connection out (closed by its server); false when it
    // was not idle here.
    bool remove(const PooledConnection* conn);
    // Takes `conn` out when it has been idle for the idle time by `now`;
    // false when it has not, or is not idle here.
    bool expire(const PooledConnection* conn, Clock::time_point now);
    // When the idle time of `conn` runs out; nothing when it is not idle here.
    std::optional<Clock::time_point> idleUntil(const PooledConnection* conn) const;
    // How many times expire() has been asked, whatever it answered: a test
    // waits on it to know that an idle timer went off.
    uint64_t expiryChecks() const;

    void addWaiter(const ConnectionKey& key, std::weak_ptr<ConnectionWaiter> waiter);
    void removeWaiter(const ConnectionWaiter* waiter);

    bool holds(const PooledConnection* conn) const;
    size_t idleCount() const;
    size_t idleCount(const ConnectionKey& key) const;

private:
    struct Idle {
        std::shared_ptr<PooledConnection> conn;
        uint64_t freed;  // a sequence number: smaller is longer ago
        Clock::time_point since;
    };
    struct Waiting {
        ConnectionKey key;
        std::weak_ptr<ConnectionWaiter> waiter;
    };

    std::shared_ptr<ConnectionWaiter> nextWaiter(const ConnectionKey& key);
    std::shared_ptr<PooledConnection> keep(std::shared_ptr<PooledConnection> conn, Clock::time_point now);

    const Clock::duration idleFor_;
    mutable std::mutex lock_;
    std::vector<Idle> idle_;  // in the order they became free
    std::vector<Waiting> waiting_;
    uint64_t freed_ = 0;
    uint64_t expiryChecks_ = 0;
};

}  // namespace client
