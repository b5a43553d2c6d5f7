#include "client/body_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace client {
namespace {

// Bytes that differ from their neighbours, so that a piece lost, doubled or
// moved shows.
std::string numbered(size_t n) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) bytes[i] = char(i * 7 % 251);
    return bytes;
}

// A body of `total` bytes, appended `piece` bytes at a time after room for
// `reserved` was asked.
struct Growth {
    const char* name;
    size_t reserved, piece, total;
};

// A body appended in pieces holds every byte in order, across the move from
// a string into a mapping and across the mapping's growth, and keeps them
// when the buffer is moved.
TEST(BodyBuffer, HoldsEveryByteInOrderAsItGrows) {
    constexpr size_t mib = size_t(1) << 20;
    const Growth cases[] = {
        {"small, in one piece", 0, 338, 338},
        {"just below the mapping, in one piece", 0, BodyBuffer::mapFrom - 1, BodyBuffer::mapFrom - 1},
        {"just past the mapping, in one piece", 0, BodyBuffer::mapFrom + 1, BodyBuffer::mapFrom + 1},
        {"pieces of odd size across several growths", 0, 65521, 9 * mib + 3},
        {"pieces after a reserve below the mapping", mib / 2, 16384, 3 * mib},
        {"a reserve past the mapping, then pieces", 2 * mib, 4099, 5 * mib + 17},
    };
    for (const Growth& c : cases) {
        const std::string all = numbered(c.total);
        BodyBuffer body;
        body.reserve(c.reserved);
        for (size_t at = 0; at < all.size(); at += c.piece) body.append(std::string_view(all).substr(at, c.piece));
        EXPECT_GE(body.capacity(), body.size()) << c.name;
        BodyBuffer moved = std::move(body);
        ASSERT_EQ(moved.size(), all.size()) << c.name;
        EXPECT_TRUE(moved.view() == all) << c.name;
        BodyBuffer assigned;
        assigned.append("replaced");
        assigned = std::move(moved);
        EXPECT_TRUE(assigned.view() == all) << c.name;
    }
}

}  // namespace
}  // namespace client
