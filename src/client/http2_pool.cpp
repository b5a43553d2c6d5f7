/*
 * Lets any thread reserve a stream on a connection whose state lives on its home, and keeps the
 * pool list that hands those reservations out. Each StreamSlots change is a compare-exchange loop
 * on one 64-bit word, so room and reservations are always read and written as one pair. The pool's
 * methods hold its mutex only while they walk or change the list.
 */
#include "client/http2_pool.h"

#include <algorithm>

namespace client {

bool StreamSlots::reserve() {
    uint64_t now = word_.load();
    for (;;) {
        const uint32_t room = uint32_t(now >> 32), reserved = uint32_t(now);
        // With room 3 and 3 reserved, a fourth reserve fails; a failed compare_exchange_weak
        // reloads `now`, so the loop retries with the fresh pair.
        if (reserved >= room) return false;
        if (word_.compare_exchange_weak(now, word(room, reserved + 1))) return true;
    }
}

bool StreamSlots::free() const {
    const uint64_t now = word_.load();
    return uint32_t(now) < uint32_t(now >> 32);
}

void StreamSlots::publish(uint32_t room) {
    uint64_t now = word_.load();
    // Only the room is replaced: the reservation count of whatever word is current is carried over
    // into the new one.
    while (!word_.compare_exchange_weak(now, word(room, uint32_t(now)))) {
    }
}

void StreamSlots::arrived(uint32_t room) {
    uint64_t now = word_.load();
    for (;;) {
        const uint32_t reserved = uint32_t(now);
        // A spent reservation lowers the count by one, clamped at zero so that an arrival with
        // nothing reserved leaves 0 instead of wrapping round.
        if (word_.compare_exchange_weak(now, word(room, reserved > 0 ? reserved - 1 : 0))) return;
    }
}

// Walks the list oldest first; a connection whose reserve fails is passed over, and the first one
// that succeeds comes back already holding its slot.
std::shared_ptr<SharedConnection> Http2Pool::find(std::string_view address) {
    std::lock_guard guard(lock_);
    for (const std::shared_ptr<SharedConnection>& conn : conns_)
        if (conn->address() == address && conn->slots().reserve()) return conn;
    return nullptr;
}

bool Http2Pool::add(std::shared_ptr<SharedConnection> conn) {
    // Under the lock: a home publishes no room before it takes its
    // connection out, so a connection that ends meanwhile is either refused
    // here or taken out after it joined, never left behind.
    std::lock_guard guard(lock_);
    if (!conn->slots().free()) return false;
    // Only a connection to the same address with a free slot blocks the newcomer; one that is full
    // does not.
    const bool usableThere = std::any_of(conns_.begin(), conns_.end(), [&](const auto& c) {
        return c->address() == conn->address() && c->slots().free();
    });
    if (usableThere) return false;
    conns_.push_back(std::move(conn));
    return true;
}

bool Http2Pool::remove(const SharedConnection* conn) {
    std::lock_guard guard(lock_);
    return std::erase_if(conns_, [&](const auto& c) { return c.get() == conn; }) > 0;
}

size_t Http2Pool::size() const {
    std::lock_guard guard(lock_);
    return conns_.size();
}

}  // namespace client
