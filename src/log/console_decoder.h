// What console mode does with the bytes of one write: UTF-8 decoded into
// code points, a sequence cut off at the end of a write kept for the next
// one, each bad byte shown as U+FFFD; and the slicing by which a Windows
// console receives the result as UTF-16. The decoder checks nothing but
// UTF-8 validity.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class ConsoleDecoder {
public:
    // The code points of the carry-over and `input`, up to 1-3 trailing
    // bytes that begin a valid sequence without completing it; those are
    // kept and put in front of the next input.
    std::u32string decode(std::string_view input);

    std::string_view carryOver() const { return {carry_, carrySize_}; }

private:
    char carry_[3] = {};
    std::size_t carrySize_ = 0;
};

// The most code points offered to the console in one call.
constexpr std::size_t consoleSliceCodePoints = 16000;

// The code points in slices of at most consoleSliceCodePoints, each as
// UTF-16 (a code point above U+FFFF as one surrogate pair, never split).
std::vector<std::u16string> utf16Slices(std::u32string_view codePoints);
