// UTF-8 decoding by RFC 3629 (no overlong forms, no surrogates, nothing
// above U+10FFFF) one code point at a time, and the two encodings the
// program writes: UTF-8 and UTF-16.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct Utf8Step {
    enum Kind {
        complete,    // `codePoint` decoded from `length` bytes
        invalid,     // the first byte begins no valid sequence
        incomplete,  // every byte fits a valid sequence, but it is cut off
    };
    Kind kind;
    char32_t codePoint;
    std::size_t length;
};

constexpr char32_t replacementCharacter = 0xFFFD;

// Decodes the code point at the front of `bytes`, which must not be empty.
Utf8Step decodeUtf8(std::string_view bytes);

void appendUtf8(std::string& out, char32_t codePoint);
// Code points above U+FFFF become a surrogate pair.
void appendUtf16(std::u16string& out, char32_t codePoint);
