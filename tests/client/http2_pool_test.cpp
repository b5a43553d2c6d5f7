#include "client/http2_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace client {
namespace {

std::shared_ptr<SharedConnection> connection(const std::string& address, uint32_t room) {
    auto conn = std::make_shared<SharedConnection>(address);
    conn->slots().publish(room);
    return conn;
}

// A lookup reserves a slot; reservations count against the room until
// the home takes them, whatever room it publishes meanwhile.
TEST(StreamSlots, ReservationsCountAgainstTheRoom) {
    StreamSlots slots;
    EXPECT_FALSE(slots.reserve()) << "no room before the home says";
    slots.publish(2);
    EXPECT_TRUE(slots.reserve());
    EXPECT_TRUE(slots.reserve());
    EXPECT_FALSE(slots.reserve());
    EXPECT_FALSE(slots.free());
    slots.publish(3);
    EXPECT_EQ(slots.reserved(), 2u);
    EXPECT_TRUE(slots.free());
    slots.arrived(2);  // one arrived and opened its stream: room left 2
    EXPECT_EQ(slots.reserved(), 1u);
    EXPECT_TRUE(slots.reserve());
    EXPECT_FALSE(slots.reserve());
    slots.publish(0);  // a GOAWAY
    EXPECT_FALSE(slots.reserve());
}

// Threads racing for the slots of one connection get exactly its room.
TEST(Http2Pool, RacingLookupsReserveExactlyTheRoom) {
    Http2Pool pool;
    auto conn = connection("h:443", 1000);
    ASSERT_TRUE(pool.add(conn));
    std::atomic<int> won = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i)
                if (pool.find("h:443")) ++won;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(won.load(), 1000);
    EXPECT_EQ(conn->slots().reserved(), 1000u);
}

// Lookups by address; a new connection joins only where no usable one to
// its address is.
TEST(Http2Pool, OneUsableConnectionPerAddress) {
    Http2Pool pool;
    auto first = connection("h:443", 1);
    ASSERT_TRUE(pool.add(first));
    EXPECT_EQ(pool.find("other:443"), nullptr);
    EXPECT_FALSE(pool.add(connection("h:443", 10))) << "a usable one is there";
    EXPECT_TRUE(pool.add(connection("other:443", 10)));
    EXPECT_FALSE(pool.add(connection("h:443", 0))) << "no room of its own";
    EXPECT_EQ(pool.find("h:443"), first);
    // The first is full now: a second joins and takes the next request.
    auto second = connection("h:443", 5);
    EXPECT_TRUE(pool.add(second));
    EXPECT_EQ(pool.find("h:443"), second);
    EXPECT_EQ(pool.size(), 3u);
}

// A connection taken out (GOAWAY, failure, idle close) is found no more.
TEST(Http2Pool, RemovedConnectionIsNotFound) {
    Http2Pool pool;
    auto conn = connection("h:443", 10);
    ASSERT_TRUE(pool.add(conn));
    EXPECT_TRUE(pool.remove(conn.get()));
    EXPECT_FALSE(pool.remove(conn.get()));
    EXPECT_EQ(pool.find("h:443"), nullptr);
    EXPECT_EQ(conn->slots().reserved(), 0u);
    EXPECT_TRUE(pool.add(connection("h:443", 10))) << "a new one may join again";
}

}  // namespace
}  // namespace client
