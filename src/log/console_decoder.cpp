/*
 * Decodes UTF-8 chunks into code points, keeping an unfinished trailing sequence in a three-byte
 * carry for the next call, and cuts code points into UTF-16 strings of bounded length.
 */
#include "log/console_decoder.h"

#include <algorithm>

#include "os/utf8.h"

std::u32string ConsoleDecoder::decode(std::string_view input) {
    std::string joined;
    // Carried bytes go in front, so a sequence split across two calls decodes as one; the count is
    // cleared because joined now holds those bytes.
    if (carrySize_ > 0) {
        joined.assign(carry_, carrySize_);
        joined.append(input);
        input = joined;
        carrySize_ = 0;
    }
    std::u32string codePoints;
    codePoints.reserve(input.size());
    while (!input.empty()) {
        const Utf8Step step = decodeUtf8(input);
        if (step.kind == Utf8Step::incomplete) {  // only ever at the end
            std::copy(input.begin(), input.end(), carry_);
            carrySize_ = input.size();
            break;
        }
        const bool valid = step.kind == Utf8Step::complete;
        codePoints.push_back(valid ? step.codePoint : replacementCharacter);
        // A bad byte becomes U+FFFD and only that one byte is skipped, so the byte after it is
        // tried as a possible lead.
        input.remove_prefix(valid ? step.length : 1);
    }
    return codePoints;
}

std::vector<std::u16string> utf16Slices(std::u32string_view codePoints) {
    std::vector<std::u16string> slices;
    while (!codePoints.empty()) {
        // Slices count code points rather than UTF-16 units, so a surrogate pair is never split
        // and a slice can hold up to twice that many units.
        const std::u32string_view slice = codePoints.substr(0, consoleSliceCodePoints);
        std::u16string& units = slices.emplace_back();
        for (const char32_t c : slice) appendUtf16(units, c);
        codePoints.remove_prefix(slice.size());
    }
    return slices;
}
