/*
 * Checks ByteReader against kWire, which holds one field of each kind in order. It covers
 * big-endian integers, fixed bytes, length-prefixed blocks of 8, 16 and 24 bits, and the rest of
 * the input. It then checks that a failure sticks and leaves nothing remaining, and that nested
 * blocks must be used up exactly.
 */
#include "base/byte_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using namespace std::literals;

// The bytes are copied into a string so they compare with plain literals.
std::string text(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

// One field of each kind, in this order.
// clang-format off
constexpr std::string_view kWire =
    "\x01"                 // u8
    "\x02\x03"             // u16
    "\x04\x05\x06"         // u24
    "\x07\x08\x09\x0a"     // u32
    "abc"                  // 3 bytes
    "\x01" "d"             // u8 length
    "\x00\x02" "ef"        // u16 length
    "\x00\x00\x01" "g"     // u24 length
    "hi"sv;                // the rest
// clang-format on

struct Fields {
    uint8_t a = 0;
    uint16_t b = 0;
    uint32_t c = 0, d = 0;
    std::string fixed, block8, block16, block24, rest;
    bool operator==(const Fields&) const = default;
};

// Each block callback takes b.rest(), so a block's whole content becomes the field.
Fields readAll(ByteReader& r) {
    Fields f;
    f.a = r.u8();
    f.b = r.u16();
    f.c = r.u24();
    f.d = r.u32();
    f.fixed = text(r.bytes(3));
    r.block8([&](ByteReader& b) { f.block8 = text(b.rest()); });
    r.block16([&](ByteReader& b) { f.block16 = text(b.rest()); });
    r.block24([&](ByteReader& b) { f.block24 = text(b.rest()); });
    f.rest = text(r.rest());
    return f;
}

TEST(ByteReader, ReadsFieldsInWireOrder) {
    ByteReader r(kWire);
    const Fields f = readAll(r);
    EXPECT_TRUE(r.done());
    // Integers are read big-endian: the bytes 02 03 give 0x0203.
    EXPECT_EQ(f, (Fields{0x01, 0x0203, 0x040506, 0x0708090a, "abc", "d", "ef", "g", "hi"}));
}

TEST(ByteReader, FailsOnShortInputAtEveryField) {
    // The last field takes whatever is left, so only cuts before it fail.
    const size_t restStart = kWire.size() - 2;
    for (size_t n = 0; n < restStart; ++n) {
        ByteReader r(kWire.substr(0, n));
        readAll(r);
        EXPECT_TRUE(r.failed()) << "cut at " << n;
        EXPECT_EQ(r.remaining(), 0u) << "cut at " << n;
    }
}

TEST(ByteReader, FailureSticks) {
    ByteReader r("\x01\x02\x03"sv);
    // A u32 needs 4 bytes and only 3 are there, so it returns 0 and fails. The u8 after it also
    // returns 0.
    EXPECT_EQ(r.u32(), 0u);
    EXPECT_EQ(r.u8(), 0u);  // a byte was there, but the reader has failed
    EXPECT_TRUE(r.bytes(0).empty());
    EXPECT_TRUE(r.failed());
    // done() is false after any failure, even if every byte was read.
    EXPECT_FALSE(r.done());
}

// A u16-length block holding a u8-length block and one more byte.
struct NestedCase {
    const char* name;
    std::string_view wire;
    bool ok;
};

// clang-format off
const NestedCase nestedCases[] = {
    {"used up exactly", "\x00\x03" "\x01" "a" "t"sv, true},
    {"empty inner block", "\x00\x02" "\x00" "t"sv, true},
    {"inner block with a byte left", "\x00\x04" "\x02" "a" "t" "x"sv, false},
    {"outer block with a byte left", "\x00\x04" "\x01" "a" "t" "x"sv, false},
    {"inner block longer than outer", "\x00\x02" "\x02" "a" "t"sv, false},
    {"outer block longer than input", "\x00\x05" "\x01" "a" "t"sv, false},
    {"bytes after the outer block", "\x00\x03" "\x01" "a" "t" "x"sv, false},
    {"inner block refused by its reader", "\x00\x03" "\x01" "!" "t"sv, false},
    {"length cut", "\x00"sv, false},
};
// clang-format on

TEST(ByteReader, NestedBlocksAreUsedUpExactly) {
    for (const NestedCase& c : nestedCases) {
        SCOPED_TRACE(c.name);
        ByteReader r(c.wire);
        std::string inner;
        uint8_t tail = 0;
        r.block16([&](ByteReader& outer) {
            outer.block8([&](ByteReader& b) {
                // At most one byte is read, so an inner block of 2 leaves one byte unread and
                // fails the reader.
                inner = text(b.bytes(std::min<size_t>(b.remaining(), 1)));
                // A failure raised inside the innermost callback must fail the outer reader too.
                if (inner == "!") b.fail();
            });
            tail = outer.u8();
        });
        // expectEnd fails the reader if bytes follow the outer block, as in the "bytes after the
        // outer block" row.
        r.expectEnd();
        EXPECT_EQ(r.done(), c.ok);
        if (c.ok) {
            EXPECT_EQ(tail, 't');
        }
    }
}

}  // namespace
