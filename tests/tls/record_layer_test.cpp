/*
 * Tests the record layer: framing of 5-byte headers into records, the plaintext and ciphertext
 * size limits, sticky failures, switching to a read cipher, and splitting writes into records.
 * drain feeds the input as cumulative arrival offsets and takes every whole record after each
 * feed, rendering everything as one comparable string. expectRows runs each row on a fresh layer
 * through testing_feed::expectEveryWay, whose callback receives the input and its arrival offsets.
 * This makes the outcome of a row independent of how its bytes were split.
 */
#include "tls/record_layer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../http/feed_ways.h"
#include "hex_bytes.h"

namespace tls {
namespace {

using tls_test::hex;
using tls_test::unhex;

std::string text(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }
// Views the string's own storage without copying, so the span is valid only while that storage
// lives.
std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The code value is printed only for errors in the TLS alert space, e.g. "unexpected message 10".
// Any other error prints "no alert".
std::string failureText(const Error& e) {
    const bool alert = e.code.space == CodeSpace::tlsAlert;
    return "failed: " + e.text + " " + (alert ? std::to_string(e.code.value) : "no alert");
}

// Feeds `input` as `arrivals` says and takes every whole record after each
// feed. The outcome lists the records as type/version/plaintext, then the
// failure or how many bytes wait for more.
std::string drain(RecordLayer& layer, std::string_view input, const std::vector<size_t>& arrivals) {
    // Arrivals are cumulative offsets, not piece sizes: {3, 7} feeds bytes 0–3 and then 3–7. The
    // last offset must be input.size() for the whole input to be fed.
    std::string out;
    size_t fed = 0;
    for (const size_t arrived : arrivals) {
        layer.feed(bytesOf(input.substr(fed, arrived - fed)));
        fed = arrived;
        for (;;) {
            Result<std::optional<Record>> r = layer.next();
            // A failure ends the drain at once, but records taken before it stay in the outcome
            // ahead of the failure text.
            if (!r) return out + failureText(r.error());
            // An empty optional means no whole record is buffered yet, so the loop goes on to the
            // next arrival.
            if (!*r) break;
            char head[16];
            // At most "255/ffff/" plus a terminator is written, which fits in 16 bytes.
            std::snprintf(head, sizeof head, "%d/%04x/", (*r)->type, (*r)->version);
            out += head + hex((*r)->fragment) + " ";
        }
    }
    // Reports bytes buffered but not yet forming a record. For example, "170303" left after a
    // complete record gives "pending 3".
    return out + "pending " + std::to_string(layer.pending().size());
}

struct Row {
    const char* name;
    std::string input;
    std::string outcome;
};

void expectRows(const std::vector<Row>& rows, const std::function<void(RecordLayer&)>& setUp) {
    for (const Row& r : rows)
        testing_feed::expectEveryWay(r.name, r.input, r.outcome, [&](std::string_view in, const auto& arrivals) {
            RecordLayer layer;
            setUp(layer);
            return drain(layer, in, arrivals);
        });
}

std::string fromHex(const char* h) { return text(unhex(h)); }

const std::string kUnexpected = "failed: local error: tls: unexpected message 10";
const std::string kOverflow = "failed: local error: tls: record overflow 22";
const std::string kBadMac = "failed: local error: tls: bad record MAC 20";

TEST(RecordLayer, Framing) {
    // Without a cipher, a header length up to 0x4800 (2^14 + 2048) is accepted and waits for its
    // body: 5 header bytes plus 2 body bytes gives pending 7. A length of 0x4801 is refused from
    // the header alone. Empty application data is allowed, but empty handshake, alert and CCS
    // records are not.
    expectRows(
        {
            {"one handshake record", fromHex("1603030004 01020304"), "22/0303/01020304 pending 0"},
            {"records back to back", fromHex("160303000101 1703010002 6869 15030300020228 1403030001 01"),
             "22/0303/01 23/0301/6869 21/0303/0228 20/0303/01 pending 0"},
            {"a record and part of the next", fromHex("1603030001aa 170303"), "22/0303/aa pending 3"},
            {"empty application data", fromHex("1703030000"), "23/0303/ pending 0"},
            {"any minor version", fromHex("1603090001aa"), "22/0309/aa pending 0"},
            {"the longest length waits for its body", fromHex("1703034800 0102"), "pending 7"},
            {"empty handshake fragment", fromHex("1603030000"), kUnexpected},
            {"empty alert", fromHex("1503010000"), kUnexpected},
            {"empty CCS record", fromHex("1403030000"), kUnexpected},
            {"type 24", fromHex("1803030001aa"), kUnexpected},
            {"type 19", fromHex("1303030001aa"), kUnexpected},
            {"major version 2", fromHex("1602000001aa"), "failed: local error: tls: protocol version not supported 70"},
            {"too long, refused from the header alone", fromHex("1703034801"), kOverflow},
            {"a good record before a bad one", fromHex("1603030001aa 1803030001aa"), "22/0303/aa " + kUnexpected},
        },
        [](RecordLayer&) {});
}

std::string record(uint8_t type, size_t length) {
    // The version is always 3.3 and the length is big-endian. char(length) keeps only the low
    // byte, so length must be below 65536.
    std::string r{char(type), 3, 3, char(length >> 8), char(length)};
    return r + std::string(length, 'x');
}

TEST(RecordLayer, PlaintextLimit) {
    // Without a cipher, the plaintext limit is exactly 2^14 bytes; one byte more is an overflow.
    for (const auto& [length, ok] : {std::pair{size_t(1) << 14, true}, {(size_t(1) << 14) + 1, false}}) {
        RecordLayer layer;
        const std::string input = record(23, length);
        const std::string outcome = drain(layer, input, {input.size()});
        EXPECT_EQ(outcome, ok ? "23/0303/" + hex(bytesOf(std::string(length, 'x'))) + " pending 0" : kOverflow)
            << length;
    }
}

// After a failure, next keeps returning it even when a well-formed record is fed later.
TEST(RecordLayer, AFailureSticks) {
    RecordLayer layer;
    layer.feed(unhex("1803030001aa"));
    ASSERT_FALSE(layer.next().ok());
    layer.feed(unhex("1603030001aa"));
    const auto again = layer.next();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(failureText(again.error()), kUnexpected);
}

const Suite& kGcm = *findSuite(0xC02F);
const std::vector<uint8_t> kKey(16, 0x11), kSalt(4, 0x22);

// Each call gives a fresh cipher at sequence 0, so records sealed by sealed() open with a reader
// set up with gcm().
std::unique_ptr<RecordCipher> gcm() { return makeRecordCipher(kGcm, kTls12, kKey, kSalt, {}); }

// What a server with the same keys sends: records sealed in order.
std::string sealed(std::initializer_list<std::pair<uint8_t, std::string>> records) {
    // One cipher seals all the records, giving them sequence numbers 0, 1, 2… in the order a
    // reader expects.
    auto cipher = gcm();
    std::vector<uint8_t> out;
    for (const auto& [type, plain] : records) {
        std::vector<uint8_t> fragment;
        EXPECT_TRUE(cipher->seal(type, kTls12, bytesOf(plain), fragment).ok());
        // The header length is the sealed fragment's size in big-endian, not the plaintext's size.
        out.insert(out.end(), {type, 3, 3, uint8_t(fragment.size() >> 8), uint8_t(fragment.size())});
        out.insert(out.end(), fragment.begin(), fragment.end());
    }
    return text(out);
}

std::string flipLastByte(std::string s) {
    // The last byte is part of the AEAD tag, so opening must fail.
    s.back() ^= 1;
    return s;
}

TEST(RecordLayer, ProtectedRecords) {
    // Exactly 2^14 bytes, the largest plaintext a record may carry.
    const std::string big(size_t(1) << 14, 'b');
    expectRows(
        {
            {"opened in order", sealed({{22, "fin"}, {23, "hello"}, {23, ""}}),
             "22/0303/66696e 23/0303/68656c6c6f 23/0303/ pending 0"},
            {"a tampered record", flipLastByte(sealed({{23, "hello"}})), kBadMac},
            {"an empty handshake fragment", sealed({{22, ""}}), kUnexpected},
        },
        [](RecordLayer& layer) { layer.setReadCipher(gcm()); });

    const struct {
        const char* name;
        std::string input;
        std::string outcome;
    } whole[] = {
        {"the most plaintext", sealed({{23, big}}), "23/0303/" + hex(bytesOf(big)) + " pending 0"},
        {"too much plaintext inside", sealed({{23, big + "!"}}), kOverflow},
        {"the longest ciphertext, not authentic", record(23, (1 << 14) + 2048), kBadMac},
    };
    // These are fed in one arrival. "too much plaintext inside" passes the header check and fails
    // only after opening, as an overflow. A 2^14 + 2048 byte record that is not authentic passes
    // the length check, so it is opened and fails as a bad MAC.
    for (const auto& w : whole) {
        RecordLayer layer;
        layer.setReadCipher(gcm());
        EXPECT_EQ(drain(layer, w.input, {w.input.size()}), w.outcome) << w.name;
    }
}

// ChangeCipherSpec and the protected Finished behind it often arrive in one
// read: only records after the switch are opened.
TEST(RecordLayer, CipherAppliesFromTheNextRecord) {
    // Both records are buffered before the first next(). The cipher set after taking the CCS still
    // applies to the Finished already waiting, so the layer must open a record only when next()
    // takes it.
    RecordLayer layer;
    layer.feed(unhex("1403030001 01"));
    layer.feed(bytesOf(sealed({{22, "fin"}})));
    auto first = layer.next();
    ASSERT_TRUE(first.ok() && *first);
    EXPECT_EQ((*first)->type, changeCipherSpec);
    layer.setReadCipher(gcm());
    auto second = layer.next();
    ASSERT_TRUE(second.ok() && *second);
    EXPECT_EQ(text((*second)->fragment), "fin");
}

// Plaintext is cut into records of at most 2^14 bytes: 2^15 + 4 bytes become lengths 0x4000,
// 0x4000 and 0x0004. Headers carry version 0x0301 until setWriteVersion changes it. An empty write
// adds no record.
TEST(RecordLayer, WriteCutsRecordsWithTheWriteVersion) {
    RecordLayer layer;
    const std::string plain = std::string(size_t(1) << 14, 'a') + std::string(size_t(1) << 14, 'b') + "tail";
    std::vector<uint8_t> out{0xee};
    EXPECT_TRUE(layer.write(applicationData, bytesOf(plain), out).ok());
    EXPECT_TRUE(layer.write(applicationData, bytesOf(""), out).ok());
    layer.setWriteVersion(kTls12);
    EXPECT_TRUE(layer.write(handshake, bytesOf("hs"), out).ok());
    const std::string expected = "\xee" + std::string("\x17\x03\x01\x40\x00", 5) + plain.substr(0, 1 << 14) +
                                 std::string("\x17\x03\x01\x40\x00", 5) + plain.substr(1 << 14, 1 << 14) +
                                 std::string("\x17\x03\x01\x00\x04", 5) + "tail" +
                                 std::string("\x16\x03\x03\x00\x02", 5) + "hs";
    EXPECT_EQ(text(out), expected);
}

// Gathered pieces fill records of 2^14 bytes whatever their own sizes: a
// record per piece would cost a header, a tag and a write each.
TEST(RecordLayer, GatheredPiecesShareRecords) {
    const size_t full = size_t(1) << 14;
    const struct {
        const char* name;
        std::vector<size_t> pieces;
        std::vector<size_t> records;
    } cases[] = {
        {"small pieces", {100, 200, 300}, {600}},
        {"a head, then a full record", {10, full}, {full, 10}},
        {"a full record, then a byte", {full, 1}, {full, 1}},
        {"across two records", {16000, 1000, full}, {full, full, 616}},
        {"empty pieces", {0, 5, 0}, {5}},
        {"none", {}, {}},
    };
    for (const auto& c : cases) {
        std::string plain;
        // Each piece is filled with a letter chosen from the running length, so bytes taken from
        // the wrong piece show up in the comparison.
        for (size_t size : c.pieces) plain += std::string(size, char('a' + plain.size() % 26));
        std::vector<std::span<const uint8_t>> pieces;
        size_t at = 0;
        for (size_t size : c.pieces) {
            // The pieces are views into plain, which must outlive the write.
            pieces.push_back(bytesOf(plain).subspan(at, size));
            at += size;
        }
        RecordLayer ours, theirs;
        std::vector<uint8_t> out;
        EXPECT_TRUE(ours.write(applicationData, pieces, out).ok());
        std::string expected;
        at = 0;
        for (size_t size : c.records) {
            expected += "23/0301/" + hex(bytesOf(plain.substr(at, size))) + " ";
            at += size;
        }
        // Records are packed greedily across pieces, e.g. 16000 + 1000 + 2^14 = 33384 bytes
        // becomes 2^14, 2^14 and 616. theirs has no cipher, and the header version is still the
        // default 0x0301.
        EXPECT_EQ(drain(theirs, text(out), {out.size()}), expected + "pending 0") << c.name;
    }
}

TEST(RecordLayer, WrittenProtectedRecordsOpenOnTheOtherSide) {
    RecordLayer ours, theirs;
    ours.setWriteVersion(kTls12);
    ours.setWriteCipher(gcm());
    theirs.setReadCipher(gcm());
    const std::string plain = std::string(size_t(1) << 14, 'a') + "z";
    std::vector<uint8_t> out;
    EXPECT_TRUE(ours.write(applicationData, bytesOf(plain), out).ok());
    // Each GCM record adds a 5-byte header, an 8-byte explicit nonce and a 16-byte tag to its
    // plaintext, and 2^14 + 1 bytes need two records.
    EXPECT_EQ(out.size(), 2 * (5 + 8 + 16) + plain.size());
    EXPECT_EQ(drain(theirs, text(out), {out.size()}),
              "23/0303/" + hex(bytesOf(plain.substr(0, 1 << 14))) + " 23/0303/7a pending 0");
}

// A write cipher whose primitive fails, as a broken libcrypto provider
// would: the failure comes back from write as a value, and no record is
// sealed after it.
TEST(RecordLayer, WriteReturnsTheCiphersFailure) {
    // Counts its calls to seal and fails every one of them. open passes the fragment through
    // unchanged.
    struct FailingCipher final : RecordCipher {
        int sealed = 0;
        Result<void> seal(uint8_t, uint16_t, std::span<const uint8_t>, std::vector<uint8_t>&) override {
            ++sealed;
            return internalFailure("tls: EVP_CipherUpdate failed");
        }
        Result<std::span<uint8_t>> open(uint8_t, uint16_t, std::span<uint8_t> fragment) override { return fragment; }
    };
    auto cipher = std::make_unique<FailingCipher>();
    // A reference taken before the move lets the test read the count after the layer owns the
    // cipher. It stays valid as long as the layer lives.
    const FailingCipher& seen = *cipher;
    RecordLayer layer;
    layer.setWriteCipher(std::move(cipher));
    // 3 × 2^14 bytes would need three records, but write must stop at the first failed seal, so
    // the count stays at 1.
    const std::string plain(size_t(3) << 14, 'p');
    std::vector<uint8_t> out;
    const Result<void> written = layer.write(applicationData, bytesOf(plain), out);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().text, "tls: EVP_CipherUpdate failed");
    EXPECT_EQ(written.error().kind, ErrorKind::internal);
    EXPECT_EQ(seen.sealed, 1);
}

}  // namespace
}  // namespace tls
