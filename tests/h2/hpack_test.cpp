/*
 * Tests the HPACK decoder, encoder and Huffman coder against the RFC 7541 Appendix C examples and
 * against hand-built edge cases. decodeBlock drives HpackDecoder::feed through a list of arrival
 * offsets, carrying forward only the bytes the decoder reports as used, and prints the status, the
 * fields and the dynamic table as one string. expectEveryWay runs it over several splittings of
 * the same input, and every splitting must give the same text. Tests that span several blocks keep
 * one decoder or encoder alive, because each block changes the dynamic table that later indexes
 * refer to. The round-trip test checks the decoder's table against the encoder's after each list.
 */
#include "h2/hpack_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../http/feed_ways.h"
#include "../tls/hex_bytes.h"
#include "h2/hpack_encoder.h"
#include "h2/huffman.h"

namespace h2 {
namespace {

using Fields = std::vector<Field>;
using Status = HpackDecoder::Status;

// Turns hex digits into a byte string, using tls_test::unhex for the parsing.
std::string bytes(std::string_view hexText) {
    const std::vector<uint8_t> v = tls_test::unhex(hexText);
    return {v.begin(), v.end()};
}

std::string hexOf(std::string_view text) { return tls_test::hex(tls_test::bytesOf(text)); }

// Gives one "name: value" line per field, in list order, matching the first part of the text that
// decodeBlock builds.
std::string fieldsText(const Fields& fields) {
    std::string text;
    for (const Field& f : fields) text += f.name + ": " + f.value + "\n";
    return text;
}

// The dynamic table's entries, newest first, and its size.
std::string tableText(const HpackTable& table) {
    std::string text;
    for (size_t i = 0; i < table.dynamicCount(); ++i) {
        // Dynamic entries are addressed after the static table, so index staticCount + 1 is the
        // newest entry. i counts from 0, while the printed number starts at 1.
        const Field* f = table.at(HpackTable::staticCount + 1 + i);
        text += "[" + std::to_string(i + 1) + "] " + f->name + ": " + f->value + "\n";
    }
    // size() is the table's counted size, not its entry count. With HPACK's 32-byte overhead per
    // entry, custom-key: custom-header gives 10 + 13 + 32 = 55, as in C.2.1.
    return text + "size " + std::to_string(table.size());
}

using testing_feed::statusName;

// Feeds one block as it arrives; the block ends with the last arrival. The
// outcome names the status, then the fields and the table, or the failure.
std::string decodeBlock(HpackDecoder& decoder, std::string_view block, const std::vector<size_t>& arrivals) {
    Fields fields;
    size_t pos = 0;
    Status status = Status::needMore;
    for (const size_t arrived : arrivals) {
        size_t used = 0;
        // Each call gets the bytes from pos up to the latest arrival. The decoder may leave a
        // partial item unused, and since pos advances only by used, those bytes are sent again
        // with the next arrival. endOfBlock is true only once an arrival reaches the end of the
        // block.
        status = decoder.feed(block.substr(pos, arrived - pos), arrived == block.size(), used, fields);
        pos += used;
        // The loop stops at the first done or failed status. If every arrival ends in needMore,
        // the block is printed as needMore.
        if (status != Status::needMore) break;
    }
    if (status == Status::failed) {
        // Every failure in these tests is expected to be a peer error with the compression error
        // code.
        EXPECT_EQ(decoder.error().kind, ErrorKind::peer);
        EXPECT_EQ(decoder.error().code, compressionError);
        return "failed: " + decoder.error().text;
    }
    return std::string(statusName(status)) + "\n" + fieldsText(fields) + tableText(decoder.table());
}

std::string decodeWhole(HpackDecoder& decoder, std::string_view block) {
    // Feeds the whole block as one arrival. It is used for blocks that only build up the table
    // state.
    return decodeBlock(decoder, block, {block.size()});
}

// The examples of RFC 7541 Appendix C: each exchange's header list, and the
// dynamic table after it, newest entry first, with its size.
struct Exchange {
    Fields fields;
    Fields table;
    // The example's stated size, which expectedTable checks against the size HpackTable computes.
    size_t tableSize;
};

const Field authority{":authority", "www.example.com"};
const Field noCache{"cache-control", "no-cache"};
const Field customValue{"custom-key", "custom-value"};
const Field privateCache{"cache-control", "private"};
const Field date21{"date", "Mon, 21 Oct 2013 20:13:21 GMT"};
const Field date22{"date", "Mon, 21 Oct 2013 20:13:22 GMT"};
const Field location{"location", "https://www.example.com"};
const Field status302{":status", "302"};
const Field status307{":status", "307"};
const Field gzip{"content-encoding", "gzip"};
const Field cookie{"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"};

// Each entry lists its fields in decoded order and its table newest first. These vectors live for
// the whole program because Example and Run hold references to them.
const std::vector<Exchange> requests = {
    {{{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, authority}, {authority}, 57},
    {{{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, authority, noCache}, {noCache, authority}, 110},
    {{{":method", "GET"}, {":scheme", "https"}, {":path", "/index.html"}, authority, customValue},
     {customValue, noCache, authority},
     164},
};

// With a 256-byte table, so that later responses evict earlier entries.
const std::vector<Exchange> responses = {
    {{status302, privateCache, date21, location}, {location, date21, privateCache, status302}, 222},
    {{status307, privateCache, date21, location}, {status307, location, date21, privateCache}, 222},
    {{{":status", "200"}, privateCache, date22, location, gzip, cookie}, {cookie, gzip, date22}, 215},
};

// The table text of an exchange's table, newest entry first.
std::string expectedTable(const Exchange& exchange) {
    HpackTable expected;
    // The entries are added oldest first, so the rebuilt table lists them newest first, in the
    // same order as the exchange.
    for (auto it = exchange.table.rbegin(); it != exchange.table.rend(); ++it) expected.add(*it);
    EXPECT_EQ(expected.size(), exchange.tableSize) << "the example's own table size";
    return tableText(expected);
}

struct Example {
    const char* name;
    // Refers to either requests or responses. The decoder test tells the two apart by this
    // address.
    const std::vector<Exchange>& exchanges;
    std::vector<const char*> blocks;
};

const Example examples[] = {
    {"C.3 requests without Huffman coding",
     requests,
     {"828684410f7777772e6578616d706c652e636f6d", "828684be58086e6f2d6361636865",
      "828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565"}},
    {"C.4 requests with Huffman coding",
     requests,
     {"828684418cf1e3c2e5f23a6ba0ab90f4ff", "828684be5886a8eb10649cbf",
      "828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf"}},
    {"C.5 responses without Huffman coding",
     responses,
     {"4803333032580770726976617465611d4d6f6e2c203231204f637420323031332032303a31333a323120474d54"
      "6e1768747470733a2f2f7777772e6578616d706c652e636f6d",
      "4803333037c1c0bf",
      "88c1611d4d6f6e2c203231204f637420323031332032303a31333a323220474d54c05a04677a69707738666f6f"
      "3d4153444a4b48514b425a584f5157454f50495541585157454f49553b206d61782d6167653d333630303b2076"
      "657273696f6e3d31"}},
    {"C.6 responses with Huffman coding",
     responses,
     {"488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a62d1bff6e919d29ad171863c78f"
      "0b97c8e9ae82ae43d3",
      "4883640effc1c0bf",
      "88c16196d07abe941054d444a8200595040b8166e084a62d1bffc05a839bd9ab77ad94e7821dd7f2e6c7b335df"
      "dfcd5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007"}},
};

// The response examples assume a 256-byte table; the decoder is told so by a
// table size update at the start of the first block.
constexpr const char* resize256 = "3fe101";

TEST(HpackDecoderTest, DecodesTheRfcExamplesFedEveryWay) {
    for (const Example& example : examples) {
        const bool small = &example.exchanges == &responses;
        for (size_t i = 0; i < example.blocks.size(); ++i) {
            const Exchange& exchange = example.exchanges[i];
            // Only the first block of a response example gets the 256-byte size update, because
            // the new table size then holds for the later blocks.
            const std::string block = (small && i == 0 ? bytes(resize256) : "") + bytes(example.blocks[i]);
            const std::string name = std::string(example.name) + " #" + std::to_string(i + 1);
            testing_feed::expectEveryWay(name, block, "done\n" + fieldsText(exchange.fields) + expectedTable(exchange),
                                         [&](std::string_view input, const std::vector<size_t>& arrivals) {
                                             HpackDecoder decoder;
                                             // Every feeding way starts with a fresh decoder,
                                             // which must first see the earlier blocks whole. Its
                                             // dynamic table then matches the one that block i
                                             // indexes into.
                                             for (size_t before = 0; before < i; ++before) {
                                                 const std::string earlier =
                                                     (small && before == 0 ? bytes(resize256) : "") +
                                                     bytes(example.blocks[before]);
                                                 decodeWhole(decoder, earlier);
                                             }
                                             return decodeBlock(decoder, input, arrivals);
                                         });
        }
    }
}

struct BlockCase {
    const char* name;
    const char* hex;
    std::string expected;
};

// One block on a new decoder, fed every way.
// clang-format off
const BlockCase blockCases[] = {
    // RFC 7541 C.2: the four kinds of representation, alone.
    {"C.2.1 literal with indexing", "400a637573746f6d2d6b65790d637573746f6d2d686561646572",
     "done\ncustom-key: custom-header\n[1] custom-key: custom-header\nsize 55"},
    {"C.2.2 literal without indexing", "040c2f73616d706c652f70617468", "done\n:path: /sample/path\nsize 0"},
    {"C.2.3 literal never indexed", "100870617373776f726406736563726574", "done\npassword: secret\nsize 0"},
    {"C.2.4 indexed", "82", "done\n:method: GET\nsize 0"},
    {"empty block", "", "done\nsize 0"},
    {"empty name and value", "400000", "done\n: \n[1] : \nsize 32"},
    {"table size update to 4096", "3fe11f82", "done\n:method: GET\nsize 0"},
    {"two table size updates", "203fe11f82", "done\n:method: GET\nsize 0"},
    {"table size 0 keeps nothing", "20400161016282", "done\na: b\n:method: GET\nsize 0"},
    {"integer padded to five bytes", "3fe19f80800082", "done\n:method: GET\nsize 0"},
    {"truncated indexed integer", "ff", "failed: hpack: truncated integer"},
    {"truncated integer continuation", "3fe1", "failed: hpack: truncated integer"},
    {"truncated name length", "40", "failed: hpack: truncated integer"},
    {"truncated value length", "400161", "failed: hpack: truncated integer"},
    {"truncated name", "400361", "failed: hpack: truncated string"},
    {"truncated value", "4001610362", "failed: hpack: truncated string"},
    {"integer above 2^32 - 1", "ffffffffff0f", "failed: hpack: integer overflow"},
    {"integer with a sixth byte", "ff8080808080", "failed: hpack: integer overflow"},
    {"index 0", "80", "failed: hpack: index 0"},
    {"index past the static table", "be", "failed: hpack: index past the table"},
    {"index just past the dynamic table", "4001610162bf", "failed: hpack: index past the table"},
    {"name index past the table", "7e0161", "failed: hpack: index past the table"},
    {"name index 0 is a new name", "000161026869", "done\na: hi\nsize 0"},
    {"Huffman padding of zeros", "00016181" "18", "failed: hpack: bad Huffman padding"},
    {"Huffman padding of 11 bits", "00016182" "1fff", "failed: hpack: bad Huffman padding"},
    {"Huffman padding of 7 ones", "00016181" "1f", "done\na: a\nsize 0"},
    {"Huffman end-of-string symbol", "00016184" "ffffffff", "failed: hpack: end-of-string symbol in a Huffman string"},
    {"table size update above 4096", "3fe21f", "failed: hpack: table size update above 4096"},
    {"table size update after a field", "8220", "failed: hpack: table size update after a field"},
};
// clang-format on

TEST(HpackDecoderTest, DecodesOneBlockFedEveryWay) {
    // Each case runs on a fresh decoder, so no case sees another case's table.
    for (const BlockCase& c : blockCases) {
        testing_feed::expectEveryWay(c.name, bytes(c.hex), c.expected,
                                     [](std::string_view input, const std::vector<size_t>& arrivals) {
                                         HpackDecoder decoder;
                                         return decodeBlock(decoder, input, arrivals);
                                     });
    }
}

// After a failure the decoder keeps its error, so the valid "82" that follows reports the same
// index 0 failure. The size update at the start of the second block is accepted because the first
// block has ended.
TEST(HpackDecoderTest, FailureSticksAndBlocksStartAfresh) {
    HpackDecoder decoder;
    EXPECT_EQ(decodeWhole(decoder, bytes("82")), "done\n:method: GET\nsize 0");
    // A size update opens the next block, since the last one ended.
    EXPECT_EQ(decodeWhole(decoder, bytes("2082")), "done\n:method: GET\nsize 0");
    EXPECT_EQ(decodeWhole(decoder, bytes("80")), "failed: hpack: index 0");
    EXPECT_EQ(decodeWhole(decoder, bytes("82")), "failed: hpack: index 0");
}

// A literal "a" with indexing whose entry takes `size` bytes.
std::string literalOfSize(size_t size) {
    std::string block;
    // 0x40 with a 6-bit prefix of 0 marks a literal with indexing and a new name. entrySize("a",
    // "") counts the name plus the overhead, and the value fills the rest: for a size of 4096, the
    // value is 4096 − 33 = 4063 bytes.
    writeHpackInteger(0, 6, 0x40, block);
    writeHpackString("a", block);
    const std::string value(size - entrySize("a", ""), 'v');
    writeHpackInteger(value.size(), 7, 0, block);
    return block + value;
}

// A block that reaches the header list limit with one 4096-byte entry and
// 2559 one-byte references to it, then adds `tail`.
std::string listAtLimit(std::string_view tail) {
    // The limit is exactly 2560 full-size entries, so one 4096-byte literal plus 2559 references
    // to it lands on the limit.
    static_assert(HpackDecoder::headerListLimit == 2560 * hpackTableSize);
    // 0xbe is the indexed form of index 62, the newest dynamic entry, which here is the 4096-byte
    // literal. A tail of 0x82 adds :method: GET from the static table instead.
    return literalOfSize(hpackTableSize) + std::string(2559, '\xbe') + std::string(tail);
}

std::string plainValue(size_t size) {
    std::string out;
    writeHpackInteger(size, 7, 0, out);
    return out + std::string(size, 'a');
}

// The length is the coded size from huffmanSize, written with the 0x80 Huffman flag, so the
// decoder can weigh the value before it decodes it.
std::string huffmanValue(size_t size) {
    const std::string text(size, 'a');
    std::string out;
    writeHpackInteger(huffmanSize(text), 7, 0x80, out);
    huffmanEncode(text, out);
    return out;
}

// A literal "a" whose value's length is declared and none of its bytes sent.
std::string declaredValue(size_t size, uint8_t huffmanFlag) {
    // "000161" begins a literal without indexing whose new name is the single byte "a". Only the
    // value's length follows it.
    std::string block = bytes("000161");
    writeHpackInteger(size, 7, huffmanFlag, block);
    return block;
}

std::string decodeEnd(std::string_view block, bool endOfBlock) {
    HpackDecoder decoder;
    Fields fields;
    size_t used = 0;
    // One feed call holds the whole block, so used shows how far the decoder read. With endOfBlock
    // false, a test can catch a refusal that comes before the block could end.
    const Status status = decoder.feed(block, endOfBlock, used, fields);
    if (status == Status::failed) return "failed: " + decoder.error().text;
    return std::string(statusName(status)) + " fields=" + std::to_string(fields.size()) +
           " used=" + std::to_string(used);
}

TEST(HpackDecoderTest, HeaderListMayReachTheLimitButNotPassIt) {
    const std::string full = listAtLimit("");
    // The limit is inclusive: 2560 fields totalling exactly 10485760 bytes decode, and one more
    // reference of either kind fails.
    EXPECT_EQ(decodeEnd(full, true), "done fields=2560 used=" + std::to_string(full.size()));
    EXPECT_EQ(decodeEnd(listAtLimit("\xbe"), true), "failed: hpack: header list over 10485760 bytes");
    EXPECT_EQ(decodeEnd(listAtLimit("\x82"), true), "failed: hpack: header list over 10485760 bytes");
}

TEST(HpackDecoderTest, LiteralsAreWeighedBeforeTheirBytesCome) {
    // After 2559 fields of 4096 bytes, room is left for one more: a name "a"
    // and a value of up to 4063 bytes, however coded.
    const std::string before = literalOfSize(hpackTableSize) + std::string(2558, '\xbe') + bytes("000161");
    // The 4063 follows from one field's share, 4096, less the 32-byte overhead and the 1-byte
    // name.
    const std::string over = "failed: hpack: header list over 10485760 bytes";
    struct Case {
        const char* name;
        std::string block;
        bool endOfBlock;
        std::string expected;
    };
    // The declared cases start on a fresh decoder with endOfBlock false. A plain length of the
    // full limit cannot fit beside the name, so it is refused before any value byte arrives, and a
    // Huffman length of four times the limit is refused too. A Huffman length of the limit waits
    // with nothing used, since its coded bytes may decode to fewer bytes.
    const Case cases[] = {
        {"plain value that fits", before + plainValue(4063), true, "done fields=2560"},
        {"plain value one byte over", before + plainValue(4064), true, over},
        {"Huffman value that fits", before + huffmanValue(4063), true, "done fields=2560"},
        {"Huffman value one byte over", before + huffmanValue(4064), true, over},
        // A declared length alone is enough to refuse, before the bytes come.
        {"plain length declared over", declaredValue(HpackDecoder::headerListLimit, 0), false, over},
        {"Huffman length declared over", declaredValue(HpackDecoder::headerListLimit * 4, 0x80), false, over},
        {"Huffman length that may fit", declaredValue(HpackDecoder::headerListLimit, 0x80), false, "needMore fields=0"},
    };
    for (const Case& c : cases) {
        // A done case must have used the whole block and the waiting case must have used nothing,
        // so the expected text gains that count here.
        std::string expected = c.expected;
        if (expected.starts_with("done")) expected += " used=" + std::to_string(c.block.size());
        if (expected.starts_with("needMore")) expected += " used=0";
        EXPECT_EQ(decodeEnd(c.block, c.endOfBlock), expected) << c.name;
    }
}

// Our encoder's choices match C.4 throughout; of the responses, C.6 but for
// ":status: 307", which is no shorter Huffman-coded and so goes plain, as in
// C.5.
TEST(HpackEncoderTest, EncodesTheRfcExamplesWhoseChoicesAreOurs) {
    struct Run {
        const std::vector<Exchange>& exchanges;
        size_t tableSize;
        std::vector<const char*> blocks;
    };
    // The response run uses a 256-byte table and takes its second block from C.5, since the
    // encoder sends ":status: 307" plain.
    const Run runs[] = {
        {requests, hpackTableSize, examples[1].blocks},
        {responses, 256, {examples[3].blocks[0], examples[2].blocks[1], examples[3].blocks[2]}},
    };
    for (const Run& run : runs) {
        // The encoder takes its table size at construction. Both runs start from an empty table,
        // just as the RFC examples do.
        HpackEncoder encoder(run.tableSize);
        for (size_t i = 0; i < run.blocks.size(); ++i) {
            std::string block;
            encoder.encode(run.exchanges[i].fields, block);
            EXPECT_EQ(hexOf(block), run.blocks[i]) << "block " << i + 1;
            // After each block the encoder's own table must equal the example's, or later index
            // choices would drift.
            EXPECT_EQ(tableText(encoder.table()), expectedTable(run.exchanges[i])) << "block " << i + 1;
        }
    }
}

TEST(HpackEncoderTest, IndexesWhatATableHoldsAndIndexesEveryLiteral) {
    struct Row {
        const char* name;
        Field field;
        const char* hex;
    };
    // In turn on one encoder.
    const Row rows[] = {
        {"static name and value", {":method", "GET"}, "82"},
        {"static name, new value", {"accept-encoding", "gzip"}, "50839bd9ab"},
        {"now in the dynamic table", {"accept-encoding", "gzip"}, "be"},
        {"new name", {"x-a", "1"}, "4003782d610131"},
        {"moved down by the newer entry", {"accept-encoding", "gzip"}, "bf"},
        {"name at its first static index", {":path", "/x"}, "44022f78"},
        {"dynamic name, new value", {"x-a", "2"}, "7f000132"},
    };
    // Traced through the rows: 0x50 is 0x40 | 16, a literal with indexing that names static entry
    // 16. 0xbe is index 62 once that entry is newest, and 0xbf is index 63 after x-a: 1 pushes it
    // down. 0x7f 0x00 fills the 6-bit prefix at 63 and adds 0, naming x-a at index 63, behind
    // :path: /x.
    HpackEncoder encoder;
    for (const Row& row : rows) {
        std::string block;
        encoder.encode({&row.field, 1}, block);
        EXPECT_EQ(hexOf(block), row.hex) << row.name;
    }
    // Four rows were literals with indexing, and 4096 bytes hold them all, so nothing has been
    // evicted.
    EXPECT_EQ(encoder.table().dynamicCount(), 4u);
}

TEST(HpackEncoderTest, HuffmanCodesOnlyWhatItShortens) {
    // Huffman coding is chosen only when it is strictly shorter, and it is marked by the 0x80 bit
    // of the length byte. "aaaaaaaa" at five bits a symbol takes 40 bits, which is five bytes
    // against eight plain.
    const std::pair<std::string, const char*> rows[] = {
        {"302", "826402"},
        {"307", "03333037"},  // three bytes either way
        {"", "00"},
        {std::string(1, '\0'), "0100"},  // 13 bits take two bytes
        {"aaaaaaaa", "8518c6318c63"},
    };
    for (const auto& [text, hex] : rows) {
        std::string out;
        writeHpackString(text, out);
        EXPECT_EQ(hexOf(out), hex) << text;
    }
}

TEST(HpackEncoderTest, WritesIntegersAsRfcC1) {
    const struct {
        size_t value;
        int prefixBits;
        const char* hex;
    } rows[] = {{10, 5, "0a"}, {1337, 5, "1f9a0a"}, {42, 8, "2a"}, {31, 5, "1f00"}, {0xffffffff, 7, "7f80ffffff0f"}};
    for (const auto& row : rows) {
        std::string out;
        // Traced for 1337 with a 5-bit prefix: the prefix is full at 31, leaving 1306. 1306 mod
        // 128 = 26, which with the continuation bit gives 0x9a, and 1306 / 128 = 10 gives 0x0a. A
        // value that exactly fills the prefix, such as 31, still needs a trailing 0x00.
        writeHpackInteger(row.value, row.prefixBits, 0, out);
        EXPECT_EQ(hexOf(out), row.hex) << row.value;
    }
}

TEST(HpackEncoderTest, TableStaysWithin4096BytesEvictingTheOldest) {
    HpackEncoder encoder;
    Fields fields;
    // Each entry weighs 4 + 100 + 32 = 136 bytes, so 4096 bytes hold 30 of them (4080), and each
    // further entry evicts the oldest.
    for (int i = 0; i < 100; ++i) fields.push_back({"k" + std::to_string(100 + i), std::string(100, 'v')});
    for (const Field& field : fields) {
        std::string block;
        encoder.encode({&field, 1}, block);
        EXPECT_LE(encoder.table().size(), hpackTableSize);
    }
    // 136-byte entries: the last 30 are kept.
    EXPECT_EQ(encoder.table().dynamicCount(), 30u);
    EXPECT_EQ(encoder.table().size(), 30u * 136);
    std::string last, kept, evicted;
    // fields[99] is the newest entry, so it goes as index 62 and adds nothing. fields[70] is the
    // oldest entry kept. fields[69] was evicted, so it goes out again as a new literal with
    // indexing, starting with 0x40.
    encoder.encode({&fields[99], 1}, last);
    encoder.encode({&fields[70], 1}, kept);
    encoder.encode({&fields[69], 1}, evicted);
    EXPECT_EQ(hexOf(last), "be");
    EXPECT_EQ(hexOf(kept), "db");  // index 91 = 61 + 30
    EXPECT_EQ(hexOf(evicted.substr(0, 1)), "40");

    // An entry larger than the table is still sent for indexing, and empties it.
    const Field huge{"a", std::string(4064, 'v')};
    std::string block;
    // The entry weighs 1 + 4064 + 32 = 4097 bytes, one more than the table holds, so adding it
    // clears every entry and keeps none.
    encoder.encode({&huge, 1}, block);
    EXPECT_EQ(hexOf(block.substr(0, 1)), "40");
    EXPECT_EQ(encoder.table().dynamicCount(), 0u);
    EXPECT_EQ(encoder.table().size(), 0u);
}

TEST(HpackEncoderTest, RepeatedRequestFieldsGoAsOneByteIndexes) {
    const Fields request = {{":authority", "api.example.com"}, {":method", "GET"},
                            {":path", "/v1/items?page=2"},     {":scheme", "https"},
                            {"accept-encoding", "gzip"},       {"user-agent", "relay/2.0"}};
    HpackEncoder encoder;
    std::string first, second;
    encoder.encode(request, first);
    encoder.encode(request, second);
    // In the second block each field is a single indexed byte. :method GET (0x82) and :scheme
    // https (0x87) come from the static table, and the other four come from the entries the first
    // block added.
    EXPECT_EQ(hexOf(second), "c182c087bfbe");
}

// Lists that exercise every byte value, empty strings, eviction and an entry
// larger than the table, in turn through one encoder and one decoder.
TEST(HpackRoundTripTest, DecodesWhatWasEncoded) {
    std::string everyByte;
    for (int b = 0; b < 256; ++b) everyByte.push_back(char(b));
    // The lists repeat names and values, so later lists lean on entries added earlier. x-huge
    // outweighs the table and empties it in the middle of a list.
    const std::vector<Fields> lists = {
        {{":method", "GET"}, {"x-every-byte", everyByte}, {"", ""}},
        {{"x-every-byte", everyByte}, {"x-long", std::string(3000, 'z')}, {"x-every-byte", everyByte}},
        {{"x-long", std::string(3000, 'z')}, {"x-huge", std::string(5000, '\xff')}, {":method", "GET"}},
        {{"cookie", "a=b"}, {"cookie", "c=d"}, {"cookie", "a=b"}},
    };
    HpackEncoder encoder;
    HpackDecoder decoder;
    for (const Fields& list : lists) {
        std::string block;
        encoder.encode(list, block);
        // The expected table is the encoder's, so the decoder's table must track it entry for
        // entry.
        EXPECT_EQ(decodeWhole(decoder, block), "done\n" + fieldsText(list) + tableText(encoder.table()));
    }
}

TEST(HuffmanTest, EveryByteValueRoundTrips) {
    for (int b = 0; b < 256; ++b) {
        const std::string text(3, char(b));
        std::string coded, back;
        huffmanEncode(text, coded);
        EXPECT_EQ(coded.size(), huffmanSize(text)) << b;
        EXPECT_EQ(huffmanDecode(coded, text.size(), back), HuffmanResult::ok) << b;
        EXPECT_EQ(back, text) << b;
        back.clear();
        // The second argument caps the decoded length, so a cap one below the text's three bytes
        // must report tooLong. Just above, huffmanSize must predict the coded length exactly for
        // every byte value.
        EXPECT_EQ(huffmanDecode(coded, text.size() - 1, back), HuffmanResult::tooLong) << b;
    }
}

}  // namespace
}  // namespace h2
