#include "client/pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace client {
namespace {

struct FakeConnection final : PooledConnection {
    FakeConnection(ConnectionKey k, std::string n) : k_(std::move(k)), name(std::move(n)) {}
    const ConnectionKey& key() const override { return k_; }
    ConnectionKey k_;
    std::string name;
};

struct FakeWaiter final : ConnectionWaiter {
    bool offer(std::shared_ptr<PooledConnection> conn) override {
        if (!wants) return false;
        got = std::move(conn);
        wants = false;
        return true;
    }
    bool wants = true;
    std::shared_ptr<PooledConnection> got;
};

const ConnectionKey a{"", "https", "a.example:443"};
const ConnectionKey b{"", "https", "b.example:443"};
const ConnectionKey viaProxy{"http://proxy:3128", "https", "a.example:443"};

std::shared_ptr<FakeConnection> conn(const ConnectionKey& k, std::string name) {
    return std::make_shared<FakeConnection>(k, std::move(name));
}

std::string nameOf(const std::shared_ptr<PooledConnection>& c) {
    return c ? static_cast<FakeConnection&>(*c).name : "none";
}

TEST(IdlePool, TakesTheMostRecentlyFreedOfItsKey) {
    IdlePool pool;
    EXPECT_EQ(pool.put(conn(a, "a1")), nullptr);
    EXPECT_EQ(pool.put(conn(b, "b1")), nullptr);
    EXPECT_EQ(pool.put(conn(a, "a2")), nullptr);
    EXPECT_EQ(nameOf(pool.take(viaProxy)), "none");  // the proxy is part of the key
    EXPECT_EQ(nameOf(pool.take(a)), "a2");
    EXPECT_EQ(nameOf(pool.take(a)), "a1");
    EXPECT_EQ(nameOf(pool.take(a)), "none");
    EXPECT_EQ(pool.idleCount(), 1u);
}

TEST(IdlePool, KeepsTwoPerKeyAndAHundredInAll) {
    IdlePool pool;
    EXPECT_EQ(pool.put(conn(a, "a1")), nullptr);
    EXPECT_EQ(pool.put(conn(a, "a2")), nullptr);
    EXPECT_EQ(nameOf(pool.put(conn(a, "a3"))), "a3");  // a full key closes the newcomer
    EXPECT_EQ(pool.idleCount(a), 2u);

    for (int i = 0; i < 98; ++i) {
        const ConnectionKey k{"", "https", "h" + std::to_string(i) + ":443"};
        EXPECT_EQ(pool.put(conn(k, "h" + std::to_string(i))), nullptr);
    }
    EXPECT_EQ(pool.idleCount(), 100u);
    // The 101st pushes out the one idle longest, under any key.
    EXPECT_EQ(nameOf(pool.put(conn(b, "b1"))), "a1");
    EXPECT_EQ(pool.idleCount(), 100u);
    EXPECT_EQ(nameOf(pool.take(a)), "a2");
}

TEST(IdlePool, RemovesOnlyWhatIsIdle) {
    IdlePool pool;
    auto c = conn(a, "a1");
    pool.put(c);
    EXPECT_TRUE(pool.remove(c.get()));
    EXPECT_FALSE(pool.remove(c.get()));
    EXPECT_EQ(pool.idleCount(), 0u);
}

TEST(IdlePool, IdleTimeRunsFromTheLatestReturn) {
    using namespace std::chrono_literals;
    const IdlePool::Clock::time_point t0;
    IdlePool pool(90s);
    auto c = conn(a, "a1");
    pool.put(c, t0);
    EXPECT_EQ(pool.idleUntil(c.get()), t0 + 90s);
    EXPECT_EQ(nameOf(pool.take(a, t0 + 10s)), "a1");
    EXPECT_EQ(pool.idleUntil(c.get()), std::nullopt);
    EXPECT_FALSE(pool.expire(c.get(), t0 + 90s));  // not idle here

    pool.put(c, t0 + 60s);
    EXPECT_FALSE(pool.expire(c.get(), t0 + 149s));
    EXPECT_EQ(pool.idleUntil(c.get()), t0 + 150s);
    EXPECT_EQ(pool.take(a, t0 + 150s), nullptr);  // closing: its timer takes it out
    EXPECT_TRUE(pool.expire(c.get(), t0 + 150s));
    EXPECT_FALSE(pool.holds(c.get()));
    EXPECT_EQ(pool.expiryChecks(), 3u);  // each asking counts, whatever the answer
}

TEST(IdlePool, HandsAFreedConnectionToTheOldestWaiterOfItsKey) {
    IdlePool pool;
    auto first = std::make_shared<FakeWaiter>();
    auto second = std::make_shared<FakeWaiter>();
    auto other = std::make_shared<FakeWaiter>();
    auto declines = std::make_shared<FakeWaiter>();
    declines->wants = false;
    pool.addWaiter(a, declines);
    pool.addWaiter(b, other);
    pool.addWaiter(a, first);
    pool.addWaiter(a, second);

    EXPECT_EQ(pool.put(conn(a, "a1")), nullptr);
    EXPECT_EQ(nameOf(first->got), "a1");
    EXPECT_EQ(second->got, nullptr);
    EXPECT_EQ(other->got, nullptr);
    EXPECT_EQ(pool.idleCount(), 0u);

    pool.removeWaiter(second.get());
    EXPECT_EQ(pool.put(conn(a, "a2")), nullptr);
    EXPECT_EQ(second->got, nullptr);
    EXPECT_EQ(pool.idleCount(a), 1u);

    // A waiter that is gone is skipped.
    other.reset();
    EXPECT_EQ(pool.put(conn(b, "b1")), nullptr);
    EXPECT_EQ(pool.idleCount(b), 1u);
}

}  // namespace
}  // namespace client
