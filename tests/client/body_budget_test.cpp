/*
 * Checks the response-body memory budget. BodyBudget counts bytes taken against a limit.
 * BodyCharge holds one body's share of a budget, follows the body's capacity, and gives the share
 * back when released, destroyed or moved over. bodyBudgetFor derives a budget from memory limits,
 * and cgroupLimitFiles and cgroupLimit read cgroup membership and limit text. The last test reads
 * the running process's own limits.
 */
#include "client/body_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace client {
namespace {

TEST(BodyBudget, TakesUpToItsLimitAndNoFurther) {
    BodyBudget budget(100);
    EXPECT_TRUE(budget.take(60));
    // 60 + 41 = 101 exceeds 100, so the take is refused, while 60 + 40 reaches the limit exactly
    // and is allowed.
    EXPECT_FALSE(budget.take(41));
    EXPECT_EQ(budget.held(), 60u) << "a refused take takes nothing";
    EXPECT_TRUE(budget.take(40));
    EXPECT_FALSE(budget.take(1));
    budget.giveBack(100);
    EXPECT_EQ(budget.held(), 0u);
    // 101 is refused even on an empty budget, since it is over the limit by itself.
    EXPECT_FALSE(budget.take(101));
}

// A charge follows its body's capacity, fails alone past the budget, and
// gives everything back when released, destroyed or moved over.
TEST(BodyCharge, CoversWhatItsBodyTakes) {
    BodyBudget budget(1000);
    std::string body;
    body.reserve(400);
    {
        BodyCharge charge(budget);
        ASSERT_TRUE(charge.cover(body.capacity()));
        EXPECT_EQ(budget.held(), body.capacity());
        // A cover charges only the growth over what the charge already holds, so the same capacity
        // again adds nothing.
        ASSERT_TRUE(charge.cover(body.capacity()));
        EXPECT_EQ(budget.held(), body.capacity()) << "covering again charges nothing more";

        BodyCharge other(budget);
        std::string big;
        // The capacity is at least the limit minus the body's share plus one, so with that share
        // held the cover goes one byte or more over.
        big.reserve(budget.limit() - body.capacity() + 1);
        const Result<void> refused = other.cover(big.capacity());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text, "http: response body buffer has grown too large");
        EXPECT_EQ(budget.held(), body.capacity()) << "a refused cover charges nothing";

        std::string small;
        small.reserve(100);
        ASSERT_TRUE(other.cover(small.capacity()));
        // Moving a charge carries its share along, so the amount held does not change.
        BodyCharge moved = std::move(charge);
        EXPECT_EQ(budget.held(), body.capacity() + small.capacity());
        // Move-assignment returns the target's own share (small's) first, which leaves only the
        // body's share held.
        other = std::move(moved);
        EXPECT_EQ(budget.held(), body.capacity()) << "moved over, the target's own share went back";
        other.release();
        EXPECT_EQ(budget.held(), 0u);
        ASSERT_TRUE(other.cover(body.capacity()));
    }
    EXPECT_EQ(budget.held(), 0u) << "destroyed, the charge gave its share back";
    // A default-constructed charge has no budget, so any cover succeeds.
    BodyCharge none;
    EXPECT_TRUE(none.cover(2000)) << "without a budget nothing is charged";
}

TEST(BodyBudgetFor, AQuarterOfTheSmallestLimit) {
    const uint64_t gib = uint64_t(1) << 30;
    struct Case {
        const char* name;
        MemoryLimits limits;
        uint64_t budget;
    };
    // The smallest known limit is divided by 4. For example, 16 GiB physical gives 4 GiB, a 2 GiB
    // address space gives 0.5 GiB, and a 1 GiB cgroup gives 0.25 GiB. A cgroup of 64 GiB above
    // physical still gives 16/4 GiB, and with nothing known the result is UINT64_MAX/4.
    const Case cases[] = {
        {"physical memory alone", {16 * gib, {}, {}}, 4 * gib},
        {"address space below it", {16 * gib, 2 * gib, {}}, gib / 2},
        {"cgroup below both", {16 * gib, 8 * gib, gib}, gib / 4},
        {"cgroup above physical", {16 * gib, {}, 64 * gib}, 4 * gib},
        {"nothing known", {{}, {}, {}}, UINT64_MAX / 4},
    };
    for (const Case& c : cases) EXPECT_EQ(bodyBudgetFor(c.limits), c.budget) << c.name;
}

TEST(CgroupLimitFiles, VersionTwoAndTheMemoryControllerOfVersionOne) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> files;
    };
    // clang-format off
    const Case cases[] = {
        {"version 2 in a container", "0::/\n", {"/sys/fs/cgroup/memory.max"}},
        {"version 2 on a host", "0::/user.slice/a:b.scope\n",
         {"/sys/fs/cgroup/user.slice/a:b.scope/memory.max", "/sys/fs/cgroup/memory.max"}},
        {"hybrid",
         "5:cpu,cpuacct:/\n4:memory:/jobs/7\n0::/\n",
         {"/sys/fs/cgroup/memory/jobs/7/memory.limit_in_bytes", "/sys/fs/cgroup/memory/memory.limit_in_bytes",
          "/sys/fs/cgroup/memory.max"}},
        {"memory among others, no line feed at the end", "3:blkio,memory:/",
         {"/sys/fs/cgroup/memory/memory.limit_in_bytes"}},
        {"no memory controller, broken lines", "1:cpu:/\n2\n3:x\n\n", {}},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(cgroupLimitFiles(c.text), c.files) << c.name;
}

TEST(CgroupLimit, ANumberOrNone) {
    struct Case {
        std::string text;
        std::optional<uint64_t> limit;
    };
    // Only plain decimal digits, with an optional line feed, give a limit. "max", empty text,
    // units and a sign all give none.
    const Case cases[] = {
        {"8388608\n", 8388608},
        {"9223372036854771712\n", 9223372036854771712u},
        {"0", 0},
        {"max\n", std::nullopt},
        {"", std::nullopt},
        {"12 kB\n", std::nullopt},
        {"-1\n", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(cgroupLimit(c.text), c.limit) << c.text;
}

TEST(ProcessBodyBudget, IsAQuarterOfAtMostThePhysicalMemory) {
    const MemoryLimits limits = processMemoryLimits();
    // The machine running the test must report its physical memory. The budget must then be
    // positive and no more than a quarter of it.
    ASSERT_TRUE(limits.physical);
    EXPECT_GT(processBodyBudget().limit(), 0u);
    EXPECT_LE(processBodyBudget().limit(), *limits.physical / 4);
}

}  // namespace
}  // namespace client
