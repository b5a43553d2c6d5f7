// The pool of HTTP/2 connections, keyed by target address ("host:port").
// A connection stays in it while it is usable and carries any number of
// requests at once, one stream each.
//
// The pool cannot read a connection's state, which lives on the
// connection's home: each home publishes its stream room in the
// connection's StreamSlots, and a lookup reserves one slot there with a
// compare-exchange. The home turns the reservation into a stream, or finds
// it has no room after all and sends the request back (againNow). The
// pool's lock covers its list only; closing is the caller's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace client {

// How many more streams a connection may open, as its home last said, and
// how many of them requests have reserved on their way to the home.
class StreamSlots {
public:
    // From any thread: takes a slot when one is free.
    bool reserve();
    // From any thread: whether a slot is free now.
    bool free() const;
    // On home: the room from now on; reservations stay.
    void publish(uint32_t room);
    // On home: a reserved request has arrived, with the room it leaves.
    void arrived(uint32_t room);

    uint32_t room() const { return uint32_t(word_.load() >> 32); }
    uint32_t reserved() const { return uint32_t(word_.load()); }

private:
    static uint64_t word(uint32_t room, uint32_t reserved) { return uint64_t(room) << 32 | reserved; }

    // The room in the high half, the reservations in the low one: a
    // reservation checks both in one compare-exchange.
    std::atomic<uint64_t> word_{0};
};

// What the pool holds of a connection.
class SharedConnection {
public:
    explicit SharedConnection(std::string address) : address_(std::move(address)) {}
    virtual ~SharedConnection() = default;

    const std::string& address() const { return address_; }
    StreamSlots& slots() { return slots_; }

private:
    const std::string address_;
    StreamSlots slots_;
};

class Http2Pool {
public:
    // A connection to `address` with a stream reserved on it for one
    // request, or nullptr when none has room.
    std::shared_ptr<SharedConnection> find(std::string_view address);
    // A newly negotiated connection joins, unless one to its address with
    // room for another stream is there already, or it has no room itself
    // (closed or gone away meanwhile): then false, and `conn` is the
    // caller's to close.
    bool add(std::shared_ptr<SharedConnection> conn);
    // Takes `conn` out (GOAWAY, failure, idle close); false when it was
    // not here.
    bool remove(const SharedConnection* conn);

    size_t size() const;

private:
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<SharedConnection>> conns_;  // oldest first
};

}  // namespace client
