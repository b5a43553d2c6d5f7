// The differential targets' input: two control bytes, then the bytes that
// are fed once whole and once in pieces: the first `first` bytes, then
// `step` more at a time (one at a time for short inputs, where it is cheap).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

struct SplitInput {
    std::string_view input;
    size_t first;
    size_t step;
};

// `usedBits` low bits of the first control byte are the target's own.
inline std::optional<SplitInput> splitInput(const uint8_t* data, size_t size, int usedBits = 0) {
    if (size < 2) return std::nullopt;
    const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
    return SplitInput{input, size_t(data[0] >> usedBits) % (input.size() + 1),
                      input.size() < 512 ? 1 : size_t(data[1]) + 1};
}

// Traps unless converse(pick, input, arrived, step), the input fed as it
// arrives (all of it, or the first piece and then `step` bytes at a time),
// gives the same outcome whole and in pieces; `pick` is the first control
// byte, whose `usedBits` low bits are the target's own.
template <class Converse>
void expectSameInPieces(const uint8_t* data, size_t size, int usedBits, Converse converse) {
    const std::optional<SplitInput> in = splitInput(data, size, usedBits);
    if (!in) return;
    if (!(converse(data[0], in->input, in->input.size(), 1) == converse(data[0], in->input, in->first, in->step)))
        __builtin_trap();
}
