/*
 * Checks ByteWriter against a buffer that already holds kPrefilled. Each Row writes through the
 * writer, and some rows also append to the buffer directly. The loop then compares the failure
 * flag and the whole buffer. The rows cover big-endian integers, raw bytes, length-prefixed blocks
 * at and over their limits, nested blocks, and writes after a failure.
 */
#include "base/byte_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::literals;
using Writer = ByteWriter<std::string>;

struct Row {
    const char* name;
    // Writes through `w`; `out` is the buffer under it.
    std::function<void(Writer& w, std::string& out)> write;
    std::string expected;  // the whole buffer afterwards
    bool failed = false;
};

// A failure must restore exactly this prefix, so the writer cannot take back more than it wrote.
const std::string kPrefilled = "before";

// Appends straight to the buffer, so the writer sees the bytes only through how much the buffer
// has grown.
void fill(std::string& out, size_t n) { out.append(n, 'x'); }

// Limits are 255 bytes for block8, 65535 for block16, 2^24-1 for block24 and 0xffffff for u24.
// Each row one past its limit must fail.
std::vector<Row> rows() {
    // clang-format off
    return {
        {"integers big-endian", [](Writer& w, std::string&) { w.u8(1); w.u16(0x0203); w.u24(0x040506); w.u32(0x0708090a); },
         "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a"s},
        {"raw bytes from text and from a span",
         [](Writer& w, std::string&) {
             const uint8_t raw[] = {0, 0xff};
             w.bytes("ab"sv); w.bytes(raw);
         },
         "ab\x00\xff"s},
        {"empty blocks", [](Writer& w, std::string&) { w.block8([] {}); w.block16([] {}); w.block24([] {}); },
         "\x00\x00\x00\x00\x00\x00"s},
        {"nested blocks",
         [](Writer& w, std::string&) {
             // The outer length is 4: one byte for the 7, one for the inner length and two for
             // "ab".
             w.block16([&] {
                 w.u8(7);
                 w.block8([&] { w.bytes("ab"sv); });
             });
             w.block24([&] { w.bytes("c"sv); });
         },
         "\x00\x04\x07\x02" "ab" "\x00\x00\x01" "c"s},
        {"bytes put straight into the buffer count",
         [](Writer& w, std::string& out) { w.block8([&] { out += "xyz"; }); }, "\x03xyz"s},
        {"block8 at its limit", [](Writer& w, std::string& out) { w.block8([&] { fill(out, 255); }); },
         "\xff" + std::string(255, 'x')},
        {"block16 at its limit", [](Writer& w, std::string& out) { w.block16([&] { fill(out, 65535); }); },
         "\xff\xff" + std::string(65535, 'x')},
        {"u24 at its limit", [](Writer& w, std::string&) { w.u24(0xffffff); }, "\xff\xff\xff"s},
        {"block8 over its limit", [](Writer& w, std::string& out) { w.block8([&] { fill(out, 256); }); }, "", true},
        {"block16 over its limit", [](Writer& w, std::string& out) { w.block16([&] { fill(out, 65536); }); }, "",
         true},
        {"block24 over its limit", [](Writer& w, std::string& out) { w.block24([&] { fill(out, 1 << 24); }); }, "",
         true},
        {"inner block over its limit fails the outer",
         [](Writer& w, std::string& out) {
             w.block16([&] {
                 w.u8(1);
                 // 300 bytes overflow the inner 8-bit length. That fails the outer block16 as well
                 // and takes back everything, including the u8.
                 w.block8([&] { fill(out, 300); });
             });
         },
         "", true},
        {"u24 over its limit", [](Writer& w, std::string&) { w.u8(1); w.u24(0x1000000); }, "", true},
        {"writes after a failure are ignored",
         [](Writer& w, std::string&) {
             // 2^24 does not fit in 3 bytes, so the writer fails here and the writes after it
             // change nothing.
             w.u24(0x1000000);
             w.u8(1); w.bytes("ab"sv); w.block8([&] { w.u8(2); });
         },
         "", true},
    };
    // clang-format on
}

TEST(ByteWriter, WritesOrRefusesEachRow) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        std::string out = kPrefilled;
        Writer w(out);
        row.write(w, out);
        // Rows default to failed = false, so only the overflow rows expect a failure.
        EXPECT_EQ(w.failed(), row.failed);
        // A failure takes back all this writer wrote, and only that.
        EXPECT_EQ(out, kPrefilled + row.expected);
    }
}

TEST(ByteWriter, AppendsToAByteVector) {
    // The leading 9 must survive: the writer appends and never overwrites.
    std::vector<uint8_t> out{9};
    ByteWriter w(out);
    w.u16(0x0102);
    w.block8([&] { w.bytes("a"sv); });
    EXPECT_FALSE(w.failed());
    EXPECT_EQ(out, (std::vector<uint8_t>{9, 1, 2, 1, 'a'}));
}

}  // namespace
