/*
 * Tests how InputBuffer keeps pending bytes and free room. Each table row appends bytes, consumes
 * some, then asks for room, so the rows show when the buffer moves pending bytes to the front,
 * when it doubles, and where the limit stops growth. Further cases check that filled room becomes
 * pending, that shrinking waits until the pending bytes fit, and that release hands pages back to
 * the system, measured with mincore.
 */
#include "net/input_buffer.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace net {
namespace {

// The room a buffer makes once `held` bytes came and `consumed` of them
// were taken: its size, the capacity then, and that the pending bytes
// stayed as they were.
struct RoomRow {
    const char* name;
    InputBuffer::Sizes sizes;
    size_t held, consumed;
    size_t room, capacity;
};

// Trace of {8, 64, 4} with 7 held and 5 consumed: only 1 byte of room lies behind the 2 pending
// bytes, less than the least read of 4, so moving them to the front gives 6 while capacity stays
// 8. With 6 held and none consumed, moving gains nothing, so capacity doubles to 16 with room 10.
// With {8, 12}, doubling 8 would give 16, so growth stops at 12 with room 4.
TEST(InputBuffer, RoomTable) {
    const RoomRow rows[] = {
        {"room behind the pending bytes", {8, 64}, 5, 2, 3, 8},
        {"full: consumed bytes moved out", {8, 64}, 8, 3, 3, 8},
        {"full, nothing consumed: doubles", {8, 64}, 8, 0, 8, 16},
        {"all consumed: starts over", {8, 64}, 8, 8, 8, 8},
        {"least read made by moving", {8, 64, 4}, 7, 5, 6, 8},
        {"least read made by growing", {8, 64, 4}, 6, 0, 10, 16},
        {"growing from nothing", {0, 64, 4}, 0, 0, 4, 4},
        {"growth stops at the limit", {8, 12}, 8, 0, 4, 12},
        {"short of the least read at the limit", {8, 12, 8}, 8, 2, 6, 12},
        {"moved out at the limit", {12, 12, 8}, 12, 2, 2, 12},
        {"no room when the pending bytes fill the limit", {8, 8}, 8, 0, 0, 8},
    };
    const std::string bytes = "abcdefghijklmnop";
    for (const RoomRow& row : rows) {
        InputBuffer in(row.sizes);
        in.append(std::string_view(bytes).substr(0, row.held));
        in.consume(row.consumed);
        EXPECT_EQ(in.room().size(), row.room) << row.name;
        EXPECT_EQ(in.capacity(), row.capacity) << row.name;
        // The pending bytes must be the held bytes after the consumed ones, unchanged by any move
        // or growth.
        EXPECT_EQ(in.pending(), std::string_view(bytes).substr(row.consumed, row.held - row.consumed)) << row.name;
        EXPECT_EQ(in.full(), row.room == 0) << row.name;
    }
}

TEST(InputBuffer, FilledRoomBecomesPendingAndAppendPassesTheLimit) {
    InputBuffer in({4, 4});
    const std::span<char> room = in.room();
    std::memcpy(room.data(), "ab", 2);
    in.filled(2);
    EXPECT_EQ(in.pending(), "ab");
    // The limit of 4 bounds only the room offered; append stores all 8 bytes, and the buffer then
    // reports full.
    in.append("cdefgh");
    EXPECT_EQ(in.pending(), "abcdefgh");
    EXPECT_TRUE(in.full());
    in.pendingBytes()[0] = 'A';
    EXPECT_EQ(in.pending(), "Abcdefgh");
    in.consume(1);
    EXPECT_EQ(in.pending(), "bcdefgh");
}

TEST(InputBuffer, ShrinksOnlyWhenThePendingBytesFit) {
    InputBuffer in({2, 64});
    in.append("abcdef");
    // With 6 bytes pending, capacity stays 6; after 3 are consumed the rest fit, capacity becomes
    // 4 and "def" is kept.
    in.shrinkTo(4);
    EXPECT_EQ(in.capacity(), 6u);
    in.consume(3);
    in.shrinkTo(4);
    EXPECT_EQ(in.capacity(), 4u);
    EXPECT_EQ(in.pending(), "def");
}

// How many of the pages under `bytes` are resident.
size_t residentPages(std::span<char> bytes) {
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    // mincore takes a page-aligned address, so the start rounds down and the count rounds the end
    // up. For example, 8192 bytes starting on a 4096-byte page boundary cover 2 pages.
    const auto start = reinterpret_cast<uintptr_t>(bytes.data()) / page * page;
    const size_t pages = (reinterpret_cast<uintptr_t>(bytes.data()) + bytes.size() - start + page - 1) / page;
    std::vector<unsigned char> resident(pages);
    // A failed call yields SIZE_MAX, so the caller's comparison with 0 fails instead of passing.
    if (::mincore(reinterpret_cast<void*>(start), pages * page, resident.data()) != 0) return SIZE_MAX;
    return size_t(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }));
}

TEST(InputBuffer, ReleaseGivesThePagesBackOnlyWhenNothingIsPending) {
    InputBuffer in({8192, 8192});
    const std::string bytes(8192, 'x');
    in.append(bytes);
    in.consume(8000);
    in.release();
    EXPECT_EQ(in.pending(), bytes.substr(8000)) << "pending bytes are kept";
    in.consume(192);
    in.release();
    EXPECT_EQ(in.pending(), "");
    EXPECT_EQ(in.capacity(), 8192u);
    const std::span<char> room = in.room();
    ASSERT_EQ(room.size(), 8192u);
    // After release with nothing pending, no page under the room is resident, yet capacity stays
    // 8192 and a later append still works.
    EXPECT_EQ(residentPages(room), 0u);
    in.append("abc");
    EXPECT_EQ(in.pending(), "abc");
}

}  // namespace
}  // namespace net
