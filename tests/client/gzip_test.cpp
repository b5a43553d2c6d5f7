#include "client/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "../http/feed_ways.h"

namespace client {
namespace {

using namespace std::literals;
using Status = GzipDecoder::Status;

// Feeds each arrival until the decoder needs more; the input ends with the
// last arrival. The outcome names the status and the bytes used, or the
// failure's text, and the decoded body.
std::string decode(std::string_view input, const std::vector<size_t>& arrivals) {
    GzipDecoder decoder;
    std::string body;
    size_t pos = 0;
    Status status = Status::needMore;
    for (const size_t arrived : arrivals) {
        do {
            size_t used = 0;
            status = decoder.feed(input.substr(pos, arrived - pos), arrived == input.size(), used, body);
            pos += used;
        } while (status == Status::data);
        if (status != Status::needMore) break;
    }
    if (status != Status::failed) {
        return std::string(testing_feed::statusName(status)) + " used=" + std::to_string(pos) + " body=" + body;
    }
    EXPECT_EQ(decoder.error().kind, ErrorKind::peer) << decoder.error().text;
    size_t used = 0;
    std::string more;
    EXPECT_EQ(decoder.feed("x", true, used, more), Status::failed) << "a failed decoder stays failed";
    return "failed: " + decoder.error().text + " body=" + body;
}

// Made by Python's gzip module, unless marked otherwise.
const std::string hello =  // "hello, world\n"
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\x28\xcf\x2f\xca\x49\xe1\x02\x00"
    "\x53\x74\x24\xf4\x0d\x00\x00\x00"s;
const std::string empty = "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00"s;
// "hello, " and "world\n", one member each.
const std::string twoMembers =
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\x00\x00\x99\x56\xea\x11\x07\x00\x00\x00"
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x2b\xcf\x2f\xca\x49\xe1\x02\x00\xa8\x61\x38\xdd\x06\x00\x00\x00"s;
// "hello, world\n" by the gzip command, which names the file.
const std::string withName =
    "\x1f\x8b\x08\x08\x00\x00\x00\x00\x00\x03hello.txt\x00\xcb\x48\xcd\xc9\xc9\xd7\x51\x28\xcf\x2f\xca\x49"
    "\xe1\x02\x00\x53\x74\x24\xf4\x0d\x00\x00\x00"s;
// "hi\n" behind the header parts written by hand over zlib's raw deflate:
// an extra field (one subfield "AB" of 2 bytes), a comment, a header CRC,
// and all of them with a name.
const std::string hiData = "\xcb\xc8\xe4\x02\x00\x7a\x7a\x6f\xed\x03\x00\x00\x00"s;
// clang-format off
const std::string withExtra = "\x1f\x8b\x08\x04\x00\x00\x00\x00\x02\x03\x06\x00" "AB\x02\x00xy"s + hiData;
const std::string withComment = "\x1f\x8b\x08\x10\x00\x00\x00\x00\x02\x03note\x00"s + hiData;
const std::string withHeaderCrc = "\x1f\x8b\x08\x02\x00\x00\x00\x00\x02\x03\x25\x15"s + hiData;
const std::string withEveryPart =
    "\x1f\x8b\x08\x1e\x00\x00\x00\x00\x02\x03\x06\x00" "AB\x02\x00xy" "a.txt\x00note\x00\x53\xe0"s + hiData;
// clang-format on

// A member header without optional parts, for hand-made deflate data.
const std::string header = "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03"s;

std::string with(std::string s, size_t at, char c) {
    s[at] = c;
    return s;
}

struct Row {
    const char* name;
    std::string input;
    std::string outcome;
};

TEST(GzipDecoder, Table) {
    const std::string helloBody = "hello, world\n";
    const Row rows[] = {
        {"one member", hello, "done used=33 body=" + helloBody},
        {"a file name", withName, "done used=43 body=" + helloBody},
        {"an extra field", withExtra, "done used=31 body=hi\n"},
        {"a comment", withComment, "done used=28 body=hi\n"},
        {"a header CRC", withHeaderCrc, "done used=25 body=hi\n"},
        {"every header part", withEveryPart, "done used=44 body=hi\n"},
        {"an empty payload", empty, "done used=20 body="},
        {"two members", twoMembers, "done used=53 body=" + helloBody},
        {"a member after an empty one", empty + hello, "done used=53 body=" + helloBody},

        {"no bytes at all", "", "failed: unexpected EOF body="},
        {"bad magic", with(hello, 1, '\x8c'), "failed: gzip: invalid header body="},
        {"a method other than deflate", with(hello, 2, '\x07'), "failed: gzip: invalid header body="},
        {"a reserved flag", with(hello, 3, '\x20'), "failed: gzip: invalid header body="},
        {"a wrong header CRC", with(withHeaderCrc, 10, '\x26'), "failed: gzip: invalid header body="},
        {"a wrong CRC-32", with(hello, 25, '\x54'), "failed: gzip: invalid checksum body=" + helloBody},
        {"a wrong length", with(hello, 29, '\x0e'), "failed: gzip: invalid checksum body=" + helloBody},
        {"garbage after a member", hello + "x", "failed: gzip: invalid header body=" + helloBody},
        {"zeros after a member", hello + "\0\0\0\0"s, "failed: gzip: invalid header body=" + helloBody},
        {"a second member of another method", hello + "\x1f\x8b\x09", "failed: gzip: invalid header body=" + helloBody},

        {"cut in the fixed header", hello.substr(0, 5), "failed: unexpected EOF body="},
        {"cut in the extra field's length", withExtra.substr(0, 11), "failed: unexpected EOF body="},
        {"cut in the extra field", withExtra.substr(0, 15), "failed: unexpected EOF body="},
        {"cut in the file name", withName.substr(0, 14), "failed: unexpected EOF body="},
        {"cut in the header CRC", withHeaderCrc.substr(0, 11), "failed: unexpected EOF body="},
        {"cut in the deflate data", hello.substr(0, 15), "failed: unexpected EOF body=hell"},
        {"cut after the deflate data", hello.substr(0, 25), "failed: unexpected EOF body=" + helloBody},
        {"cut in the trailer", hello.substr(0, 30), "failed: unexpected EOF body=" + helloBody},
        {"cut in a second member's header", hello + "\x1f\x8b", "failed: unexpected EOF body=" + helloBody},
        {"cut in a second member's trailer", twoMembers.substr(0, 52), "failed: unexpected EOF body=" + helloBody},

        // The offset is that of the first byte inflate did not take.
        {"an invalid block type (3 bits of the 11th byte)", header + "\x07" + std::string(8, '\0'),
         "failed: flate: corrupt input before offset 11 body="},
        {"a stored block's length and its complement differ (bytes 11 to 15)", header + "\x01\x05\x00\x00\x00hello"s,
         "failed: flate: corrupt input before offset 15 body="},
        {"a fixed block with distance code 30 (bits 3 to 15 after the header)",
         header + "\x03\x3e" + std::string(8, '\0'), "failed: flate: corrupt input before offset 12 body="},
        {"a distance past the start of the data (after 23 bits)", header + "\x4b\x04\x42" + std::string(8, '\0'),
         "failed: flate: corrupt input before offset 13 body=a"},
        {"an invalid block type in the second member", hello + header + "\x07",
         "failed: flate: corrupt input before offset 44 body=" + helloBody},
    };
    for (const Row& row : rows) testing_feed::expectEveryWay(row.name, row.input, row.outcome, decode);
}

// Another member may follow a complete one until the input says it ended.
TEST(GzipDecoder, EndsOnlyWithTheInput) {
    GzipDecoder decoder;
    std::string body;
    size_t used = 0;
    EXPECT_EQ(decoder.feed(hello, false, used, body), Status::needMore);
    EXPECT_EQ(used, hello.size());
    EXPECT_EQ(decoder.feed("", true, used, body), Status::done);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(body, "hello, world\n");
}

std::string gzipOf(std::string_view data) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, MAX_WBITS + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, uLong(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// 10 MiB from about 10 KiB: the caller drains every piece, and no feed
// hands out more than the limit, whether the input comes whole or in pieces
// of 1,000 bytes (each worth far more than the limit).
TEST(GzipDecoder, BoundedOutputPerFeed) {
    std::string payload;
    for (int i = 0; payload.size() < 10 << 20; ++i) payload += "line " + std::to_string(i % 7) + " of a long body\n";
    payload.resize(10 << 20);
    const std::string input = gzipOf(payload);
    ASSERT_LT(input.size(), 64u << 10);

    for (const size_t step : {input.size(), size_t(1000)}) {
        GzipDecoder decoder;
        size_t arrived = 0, pos = 0, decoded = 0, largest = 0;
        std::string piece;
        Status status = Status::needMore;
        while (status == Status::needMore || status == Status::data) {
            if (status == Status::needMore) arrived = std::min(input.size(), arrived + step);
            size_t used = 0;
            piece.clear();
            status =
                decoder.feed(std::string_view(input).substr(pos, arrived - pos), arrived == input.size(), used, piece);
            pos += used;
            ASSERT_EQ(payload.compare(decoded, piece.size(), piece), 0) << "at " << decoded;
            decoded += piece.size();
            largest = std::max(largest, piece.size());
        }
        EXPECT_EQ(status, Status::done) << decoder.error().text;
        EXPECT_EQ(decoded, payload.size());
        EXPECT_EQ(largest, GzipDecoder::outputLimit) << "step " << step;
    }
}

// A body decoded into one string whose length is a power of two: the
// string never holds room for more than it grew to, so it is not doubled
// once more for bytes that never come.
TEST(GzipDecoder, AWholeBodyIsNotDoubledAtItsEnd) {
    const std::string payload(size_t(1) << 20, 'x');
    const std::string input = gzipOf(payload);
    GzipDecoder decoder;
    std::string body;
    size_t pos = 0, arrived = 0;
    Status status = Status::needMore;
    // The input comes a few bytes at a time, so that the decoder is asked
    // for more while the body is already whole.
    while (status == Status::needMore || status == Status::data) {
        if (status == Status::needMore) arrived = std::min(input.size(), arrived + 3);
        size_t used = 0;
        status = decoder.feed(std::string_view(input).substr(pos, arrived - pos), arrived == input.size(), used, body);
        pos += used;
    }
    ASSERT_EQ(status, Status::done) << decoder.error().text;
    EXPECT_EQ(body, payload);
    EXPECT_LT(body.capacity(), 2 * payload.size());
}

// zlib allocation that fails from the n-th call on (counting from 1).
struct FailingAllocation {
    int calls = 0;
    int failFrom;

    static void* allocate(void* self, unsigned items, unsigned size) {
        auto& a = *static_cast<FailingAllocation*>(self);
        return ++a.calls >= a.failFrom ? nullptr : std::calloc(items, size);
    }
    static void free(void*, void* address) { std::free(address); }
};

// zlib short of memory is the process out of memory, whether at set-up or
// for its window once output comes.
TEST(GzipDecoder, ZlibOutOfMemoryEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string input = gzipOf("some text");
    for (const int failFrom : {1, 2}) {
        EXPECT_EXIT(
            {
                FailingAllocation failing{.failFrom = failFrom};
                GzipDecoder decoder({FailingAllocation::allocate, FailingAllocation::free, &failing});
                size_t used = 0;
                std::string body;
                decoder.feed(input, true, used, body);
            },
            ::testing::ExitedWithCode(2), "^fatal error: out of memory\n$")
            << "failing from allocation " << failFrom;
    }
}

// A body that is not gzip-coded still has a decoder, which then costs no
// zlib state: zlib is set up only once a member's deflate data begins.
TEST(GzipDecoder, SetsUpZlibOnlyAtDeflateData) {
    const std::string input = gzipOf("some text");
    FailingAllocation counted{.failFrom = 1000};
    GzipDecoder decoder({FailingAllocation::allocate, FailingAllocation::free, &counted});
    size_t used = 0;
    std::string body;
    ASSERT_EQ(decoder.feed(std::string_view(input).substr(0, 9), false, used, body), GzipDecoder::Status::needMore);
    EXPECT_EQ(counted.calls, 0) << "nothing taken for the header";
    ASSERT_EQ(decoder.feed(std::string_view(input).substr(used), true, used, body), GzipDecoder::Status::done);
    EXPECT_GT(counted.calls, 0);
    EXPECT_EQ(body, "some text");
}

}  // namespace
}  // namespace client
