/*
 * Tests ConsoleDecoder, which turns UTF-8 bytes into code points and holds back an incomplete
 * sequence at the end of a write. Also tests utf16Slices, which converts code points to UTF-16 in
 * bounded slices. The decoder keeps state between decode calls, so each check uses a fresh decoder
 * and reads carryOver after the last write.
 */
#include "log/console_decoder.h"

#include <gtest/gtest.h>

namespace {

constexpr char32_t bad = 0xFFFD;

// carryOver is what the decoder must still hold once the whole input is decoded: a valid but
// unfinished sequence at the end.
struct DecodeCase {
    const char* name;
    std::string input;
    std::u32string codePoints;
    std::string carryOver;
};

// Each byte that cannot continue a valid sequence becomes its own U+FFFD, so "\xE6\x89" followed
// by "A" gives two replacements and then "A". Only a tail that could still be completed is
// carried. "\xED\xA0" already leads into the surrogate range and is replaced at once, and a line
// feed also ends a pending sequence.
const DecodeCase decodeCases[] = {
    {"ascii", "ab\n", U"ab\n", ""},
    {"three-byte character", "打开", U"打开", ""},
    {"four-byte character", "\xF0\x9F\x98\x80", U"\U0001F600", ""},
    {"lone continuation byte", "\x80", {bad}, ""},
    {"cut three-byte sequence and a letter",
     "\xE6\x89"
     "A",
     {bad, bad, U'A'},
     ""},
    {"bytes never valid", "\xC0\xC1\xF5\xFF", {bad, bad, bad, bad}, ""},
    {"overlong two bytes", "\xC1\xBF", {bad, bad}, ""},
    {"overlong three bytes", "\xE0\x9F\xBF", {bad, bad, bad}, ""},
    {"overlong four bytes", "\xF0\x8F\xBF\xBF", {bad, bad, bad, bad}, ""},
    {"smallest of each length", "\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80", U"\u0080\u0800\U00010000", ""},
    {"surrogate", "\xED\xA0\x80", {bad, bad, bad}, ""},
    {"last before the surrogates", "\xED\x9F\xBF", U"\uD7FF", ""},
    {"above U+10FFFF", "\xF4\x90\x80\x80", {bad, bad, bad, bad}, ""},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF", U"\U0010FFFF", ""},
    {"cut sequence at the end is carried", "A\xF0\x9F\x98", U"A", "\xF0\x9F\x98"},
    {"one lead byte at the end is carried", "\xE6", U"", "\xE6"},
    {"invalid prefix at the end is not carried", "\xED\xA0", {bad, bad}, ""},
    {"line feed ends a cut sequence", "\xE6\x89\n", {bad, bad, U'\n'}, ""},
};

// Decodes `input` in the pieces that `cuts` (ascending offsets) make.
std::u32string decodeInPieces(ConsoleDecoder& decoder, std::string_view input, std::vector<std::size_t> cuts) {
    std::u32string out;
    std::size_t start = 0;
    // The input length is added as a final cut so the last piece runs to the end; with no cuts the
    // input is decoded in one call.
    cuts.push_back(input.size());
    for (const std::size_t cut : cuts) {
        out += decoder.decode(input.substr(start, cut - start));
        start = cut;
    }
    return out;
}

// Where a write ends must not change what is shown: each case whole, cut
// once at every offset, and one byte at a time.
TEST(ConsoleDecoder, SameWhereverTheWritesEnd) {
    for (const DecodeCase& c : decodeCases) {
        // A four-byte input gets five splits: whole, the single cuts at offsets 1, 2 and 3, and
        // all three cuts together.
        std::vector<std::vector<std::size_t>> splits = {{}};
        std::vector<std::size_t> everyByte;
        for (std::size_t i = 1; i < c.input.size(); ++i) {
            splits.push_back({i});
            everyByte.push_back(i);
        }
        splits.push_back(everyByte);
        for (const auto& cuts : splits) {
            ConsoleDecoder decoder;
            EXPECT_EQ(decodeInPieces(decoder, c.input, cuts), c.codePoints) << c.name << ", " << cuts.size() << " cuts";
            EXPECT_EQ(decoder.carryOver(), c.carryOver) << c.name;
        }
    }
}

TEST(ConsoleDecoder, CarryOverIsPutBeforeTheNextWrite) {
    ConsoleDecoder decoder;
    // The two held bytes go in front of the next write, whose "\xAF" completes the character.
    EXPECT_EQ(decoder.decode("x\xE5\x90"), U"x");
    EXPECT_EQ(decoder.carryOver(), "\xE5\x90");
    EXPECT_EQ(decoder.decode("\xAF\n"), U"启\n");
    EXPECT_EQ(decoder.carryOver(), "");
}

// The slice limit counts code points, not UTF-16 units. A pair may end a full slice, making that
// slice one unit longer than the limit, and a pair is never split across two slices. Empty input
// yields no slices.
TEST(Utf16Slices, SurrogatePairsAndSliceLimit) {
    const std::u32string atLimit(consoleSliceCodePoints, U'a');
    const std::u16string unitsAtLimit(consoleSliceCodePoints, u'a');
    const struct {
        const char* name;
        std::u32string codePoints;
        std::vector<std::u16string> slices;
    } cases[] = {
        {"nothing", U"", {}},
        {"above U+FFFF", U"A\U0001F600", {u"A\xD83D\xDE00"}},
        {"U+10FFFF", U"\U0010FFFF", {u"\xDBFF\xDFFF"}},
        {"exactly one slice", atLimit, {unitsAtLimit}},
        {"one code point over", atLimit + U"b", {unitsAtLimit, u"b"}},
        {"pair at the end of a full slice",
         atLimit.substr(1) + U"\U0001F600b",
         {unitsAtLimit.substr(1) + u"\xD83D\xDE00", u"b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(utf16Slices(c.codePoints), c.slices) << c.name;
}

}  // namespace
