/*
 * Keeps a process-wide atomic tally of response-body buffer bytes and sizes its limit from the
 * machine's memory bounds. A BodyCharge grows its share through cover() and returns all of it
 * through release(), which the destructor and move assignment both call. The single budget is
 * built on the first call to processBodyBudget(), from physical memory, RLIMIT_AS and the smallest
 * cgroup limit found through /proc/self/cgroup.
 */
#include "client/body_budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "os/whole_file.h"

namespace client {

namespace {

constexpr std::string_view cgroupRoot = "/sys/fs/cgroup";

// Without stripping the file's trailing newline, from_chars would stop short and the number would
// be rejected.
std::string_view trimmedLine(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    return text;
}

// Whether a version 1 line's controller list ("cpu,cpuacct") names the
// memory controller.
bool namesMemory(std::string_view controllers) {
    while (!controllers.empty()) {
        const size_t comma = std::min(controllers.find(','), controllers.size());
        if (controllers.substr(0, comma) == "memory") return true;
        // Clamped so that the last name, with no comma after it, empties the list instead of
        // running past its end.
        controllers.remove_prefix(std::min(comma + 1, controllers.size()));
    }
    return false;
}

// A cgroup's folder and the root of its hierarchy, each with `file`.
void addLimitFiles(std::vector<std::string>& files, const std::string& mount, std::string_view path,
                   std::string_view file) {
    std::string own = mount + std::string(path);
    if (!own.ends_with('/')) own += '/';
    files.push_back(own + std::string(file));
    // Example: path "/a" under "/sys/fs/cgroup" with memory.max gives
    // "/sys/fs/cgroup/a/memory.max" and "/sys/fs/cgroup/memory.max"; path "/" gives only the
    // first.
    if (path != "/") files.push_back(mount + "/" + std::string(file));
}

std::optional<uint64_t> addressSpaceLimit() {
    rlimit limit = {};
    // An unlimited or unreadable limit counts as none.
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return uint64_t(limit.rlim_cur);
}

std::optional<uint64_t> smallestCgroupLimit() {
    const std::optional<std::string> cgroups = readWholeFile("/proc/self/cgroup");
    if (!cgroups) return std::nullopt;
    std::optional<uint64_t> smallest;
    for (const std::string& file : cgroupLimitFiles(*cgroups)) {
        const std::optional<std::string> text = readWholeFile(file);
        const std::optional<uint64_t> limit = text ? cgroupLimit(*text) : std::nullopt;
        // Unreadable or non-numeric files are skipped; value_or makes the first limit found the
        // starting minimum.
        if (limit) smallest = std::min(*limit, smallest.value_or(*limit));
    }
    return smallest;
}

}  // namespace

bool BodyBudget::take(uint64_t bytes) {
    uint64_t held = held_.load(std::memory_order_relaxed);
    do {
        // Written as a subtraction so held + bytes cannot overflow; when a race is lost,
        // compare_exchange_weak reloads held and the check repeats.
        if (bytes > limit_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
}

BodyCharge::BodyCharge(BodyCharge&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), charged_(std::exchange(other.charged_, 0)) {}

BodyCharge& BodyCharge::operator=(BodyCharge&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        charged_ = std::exchange(other.charged_, 0);
    }
    return *this;
}

Result<void> BodyCharge::cover(uint64_t taken) {
    // Capacity that has not grown past the charge, or a charge without a budget, costs nothing.
    if (!budget_ || taken <= charged_) return {};
    const uint64_t more = taken - charged_;
    // charged_ stays as it was, so a later cover() tries the whole growth again.
    if (!budget_->take(more)) return failure(std::string(bodyTooLargeText));
    charged_ += more;
    return {};
}

void BodyCharge::release() {
    // Zeroing charged_ makes a second release, such as the destructor's after an explicit one,
    // give back nothing.
    if (budget_) budget_->giveBack(std::exchange(charged_, 0));
}

uint64_t bodyBudgetFor(const MemoryLimits& limits) {
    // Example: 16 GiB physical, no RLIMIT_AS and a 2 GiB cgroup give 2 GiB / 4 = 512 MiB; with no
    // limits at all the maximum is divided by four.
    uint64_t usable = std::numeric_limits<uint64_t>::max();
    for (const std::optional<uint64_t>& limit : {limits.physical, limits.addressSpace, limits.cgroup}) {
        if (limit) usable = std::min(usable, *limit);
    }
    return usable / 4;
}

// Each line is "hierarchy-ID:controller-list:cgroup-path"; version 2's has
// an empty controller list.
std::vector<std::string> cgroupLimitFiles(std::string_view procSelfCgroup) {
    std::vector<std::string> files;
    while (!procSelfCgroup.empty()) {
        const size_t end = std::min(procSelfCgroup.find('\n'), procSelfCgroup.size());
        std::string_view line = procSelfCgroup.substr(0, end);
        procSelfCgroup.remove_prefix(std::min(end + 1, procSelfCgroup.size()));
        const size_t first = line.find(':');
        const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        // A line with fewer than two colons is skipped; the path is everything after the second
        // colon, so any colons inside it are kept.
        if (second == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        if (controllers.empty()) addLimitFiles(files, std::string(cgroupRoot), path, "memory.max");
        else if (namesMemory(controllers))
            addLimitFiles(files, std::string(cgroupRoot) + "/memory", path, "memory.limit_in_bytes");
    }
    return files;
}

std::optional<uint64_t> cgroupLimit(std::string_view fileText) {
    const std::string_view text = trimmedLine(fileText);
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "max" makes from_chars fail and trailing text such as "12k" leaves end short; both give
    // none.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

MemoryLimits processMemoryLimits() {
    MemoryLimits limits;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && pageSize > 0) limits.physical = uint64_t(pages) * uint64_t(pageSize);
    limits.addressSpace = addressSpaceLimit();
    limits.cgroup = smallestCgroupLimit();
    return limits;
}

BodyBudget& processBodyBudget() {
    // A function-local static is initialised once, even under concurrent first calls, so the
    // limits are read a single time.
    static BodyBudget budget(bodyBudgetFor(processMemoryLimits()));
    return budget;
}

}  // namespace client
