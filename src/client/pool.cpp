/*
 * Keeps idle HTTP/1.1 connections in one vector in the order they were freed, next to a list of
 * requests waiting for a connection of a key. put first offers a freed connection to live waiters,
 * oldest first, and keeps it only when none accepts; take returns the newest connection of a key
 * whose idle time is not up. All list work is done under one mutex, but offer is called with it
 * released, so nextWaiter and keep each take the lock on their own.
 */
#include "client/pool.h"

#include <algorithm>

namespace client {

namespace {

template <class Idles>
auto find(Idles& idle, const PooledConnection* conn) {
    return std::find_if(idle.begin(), idle.end(), [&](const auto& i) { return i.conn.get() == conn; });
}

}  // namespace

std::shared_ptr<PooledConnection> IdlePool::take(const ConnectionKey& key, Clock::time_point now) {
    std::lock_guard guard(lock_);
    // Searching from the back finds the one freed last; an entry whose idle time is up by `now` is
    // skipped and left for its own expire call to take out.
    auto newest = std::find_if(idle_.rbegin(), idle_.rend(),
                               [&](const Idle& i) { return i.conn->key() == key && now < i.since + idleFor_; });
    if (newest == idle_.rend()) return nullptr;
    std::shared_ptr<PooledConnection> conn = std::move(newest->conn);
    // std::next(newest).base() is the forward iterator at the same element the reverse iterator
    // points to.
    idle_.erase(std::next(newest).base());
    return conn;
}

std::shared_ptr<ConnectionWaiter> IdlePool::nextWaiter(const ConnectionKey& key) {
    std::lock_guard guard(lock_);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (!(it->key == key)) {
            ++it;
            continue;
        }
        // The entry is erased whether or not its waiter is still alive, so each waiter is offered
        // at most once and dead ones are dropped along the way.
        std::shared_ptr<ConnectionWaiter> waiter = it->waiter.lock();
        it = waiting_.erase(it);
        if (waiter) return waiter;
    }
    return nullptr;
}

std::shared_ptr<PooledConnection> IdlePool::put(std::shared_ptr<PooledConnection> conn, Clock::time_point now) {
    // Each waiter is offered at most once; one that declines has its own
    // connection by now.
    while (std::shared_ptr<ConnectionWaiter> waiter = nextWaiter(conn->key()))
        if (waiter->offer(conn)) return nullptr;
    // No waiter accepted, so the connection is kept idle or handed back to be closed.
    return keep(std::move(conn), now);
}

std::shared_ptr<PooledConnection> IdlePool::keep(std::shared_ptr<PooledConnection> conn, Clock::time_point now) {
    std::lock_guard guard(lock_);
    const size_t ofKey =
        size_t(std::count_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.conn->key() == conn->key(); }));
    // The key already has 2 idle connections: the freed one itself comes back to be closed, and
    // nothing is pushed out.
    if (ofKey >= perKey) return conn;
    // Entries are appended with an ever-growing freed_ number, so the vector stays in the order
    // they were freed.
    idle_.push_back(Idle{std::move(conn), ++freed_, now});
    // With 100 already idle, keeping a 101st pushes out idle_.front(), the one idle longest under
    // any key, and returns it.
    if (idle_.size() <= inAll) return nullptr;
    std::shared_ptr<PooledConnection> oldest = std::move(idle_.front().conn);
    idle_.erase(idle_.begin());
    return oldest;
}

bool IdlePool::remove(const PooledConnection* conn) {
    std::lock_guard guard(lock_);
    auto it = find(idle_, conn);
    if (it == idle_.end()) return false;
    idle_.erase(it);
    return true;
}

bool IdlePool::expire(const PooledConnection* conn, Clock::time_point now) {
    std::lock_guard guard(lock_);
    // Counted before the lookup, so a call for a connection that is no longer here is counted too.
    ++expiryChecks_;
    auto it = find(idle_, conn);
    // Idle time runs from `since`: with a 90 s idle time, a check at since + 89 s returns false
    // and the connection stays.
    if (it == idle_.end() || now < it->since + idleFor_) return false;
    idle_.erase(it);
    return true;
}

std::optional<IdlePool::Clock::time_point> IdlePool::idleUntil(const PooledConnection* conn) const {
    std::lock_guard guard(lock_);
    auto it = find(idle_, conn);
    if (it == idle_.end()) return std::nullopt;
    return it->since + idleFor_;
}

uint64_t IdlePool::expiryChecks() const {
    std::lock_guard guard(lock_);
    return expiryChecks_;
}

void IdlePool::addWaiter(const ConnectionKey& key, std::weak_ptr<ConnectionWaiter> waiter) {
    std::lock_guard guard(lock_);
    waiting_.push_back(Waiting{key, std::move(waiter)});
}

void IdlePool::removeWaiter(const ConnectionWaiter* waiter) {
    std::lock_guard guard(lock_);
    // Besides the named waiter, every entry whose waiter has gone is swept out as well.
    std::erase_if(waiting_, [&](const Waiting& w) {
        const std::shared_ptr<ConnectionWaiter> live = w.waiter.lock();
        return !live || live.get() == waiter;
    });
}

bool IdlePool::holds(const PooledConnection* conn) const {
    std::lock_guard guard(lock_);
    return find(idle_, conn) != idle_.end();
}

size_t IdlePool::idleCount() const {
    std::lock_guard guard(lock_);
    return idle_.size();
}

size_t IdlePool::idleCount(const ConnectionKey& key) const {
    std::lock_guard guard(lock_);
    return size_t(std::count_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.conn->key() == key; }));
}

}  // namespace client
