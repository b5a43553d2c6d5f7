// The memory that response bodies held whole may take together, in the
// whole process. A relay keeps its upstream body in memory until it has
// written it, and on Linux an allocation past what the machine can give
// does not fail: the process is killed, and every relay with it. So the
// buffers of bodies in flight (decoded gzip included) are charged to one
// budget as they grow; a body that would pass it fails alone, with
// bodyTooLargeText, and gives its share back at once.
//
// The process's budget is a quarter of the memory it may really use: the
// smallest of the machine's physical memory, its address-space limit
// (RLIMIT_AS) and its cgroup's memory limit, found once, on first use.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace client {

inline constexpr std::string_view bodyTooLargeText = "http: response body buffer has grown too large";

class BodyBudget {
public:
    explicit BodyBudget(uint64_t limit) : limit_(limit) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    uint64_t limit() const { return limit_; }
    uint64_t held() const { return held_.load(std::memory_order_relaxed); }

    // Takes `bytes` unless the limit would be passed; then takes nothing.
    bool take(uint64_t bytes);
    void giveBack(uint64_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

private:
    const uint64_t limit_;
    std::atomic<uint64_t> held_{0};
};

// One body's share of a budget, given back when the charge is destroyed or
// released. A charge made without a budget charges nothing.
class BodyCharge {
public:
    BodyCharge() = default;
    explicit BodyCharge(BodyBudget& budget) : budget_(&budget) {}
    BodyCharge(BodyCharge&& other) noexcept;
    BodyCharge& operator=(BodyCharge&& other) noexcept;
    ~BodyCharge() { release(); }

    // Charges what a body's buffer takes now (`taken`, its capacity) beyond
    // what is charged already; fails, charging nothing more, when the budget
    // would be passed.
    Result<void> cover(uint64_t taken);
    void release();

private:
    BodyBudget* budget_ = nullptr;
    uint64_t charged_ = 0;
};

// The limits that bound what the process may use; none where unset.
struct MemoryLimits {
    std::optional<uint64_t> physical;
    std::optional<uint64_t> addressSpace;
    std::optional<uint64_t> cgroup;
};

// A quarter of the smallest limit; without any, no bound.
uint64_t bodyBudgetFor(const MemoryLimits& limits);

// The files that hold the memory limit of the cgroups named in the text of
// /proc/self/cgroup: the version 2 "memory.max" and the version 1
// "memory.limit_in_bytes", each of its own cgroup and of the hierarchy's
// root (which is the process's own cgroup inside a container).
std::vector<std::string> cgroupLimitFiles(std::string_view procSelfCgroup);

// The limit such a file holds: none for "max" or anything not a number.
std::optional<uint64_t> cgroupLimit(std::string_view fileText);

// The machine's limits as this process sees them now.
MemoryLimits processMemoryLimits();

// The budget of the process's relays, made on first use.
BodyBudget& processBodyBudget();

}  // namespace client
