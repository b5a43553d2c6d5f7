// A header codec for the session's tests: HPACK's "literal field without
// indexing, new name" with plain strings (RFC 7541 section 6.2.2), the one
// representation every decoder takes and that needs no table. It decodes
// nothing else, and fails with COMPRESSION_ERROR on anything else.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "h2/client_session.h"

namespace h2_test {

// An HPACK integer with an N-bit prefix, the prefix bits of `first` kept.
inline void appendInteger(std::string& out, uint8_t first, int prefixBits, size_t value) {
    const size_t max = (size_t(1) << prefixBits) - 1;
    if (value < max) {
        out += char(first | value);
        return;
    }
    out += char(first | max);
    for (value -= max; value >= 128; value >>= 7) out += char(0x80 | (value & 127));
    out += char(value);
}

inline void appendString(std::string& out, std::string_view s) {
    appendInteger(out, 0, 7, s.size());
    out += s;
}

inline std::string literalBlock(const std::vector<h2::HeaderField>& fields) {
    std::string out;
    for (const h2::HeaderField& f : fields) {
        out += '\0';
        appendString(out, f.name);
        appendString(out, f.value);
    }
    return out;
}

class LiteralEncoder final : public h2::HeaderEncoder {
public:
    void encode(std::span<const h2::HeaderField> fields, std::string& block) override {
        block += literalBlock({fields.begin(), fields.end()});
    }
};

class LiteralDecoder final : public h2::HeaderDecoder {
public:
    Result<void> decode(std::string_view block, size_t listLimit, std::vector<h2::HeaderField>& fields) override {
        size_t size = 0;
        while (!block.empty()) {
            if (block[0] != '\0') return failed("unsupported representation");
            block.remove_prefix(1);
            h2::HeaderField f;
            if (!readString(block, f.name) || !readString(block, f.value)) return failed("truncated string");
            size += f.name.size() + f.value.size() + 32;
            if (size > listLimit) return failed("header list too large");
            fields.push_back(std::move(f));
        }
        return {};
    }

private:
    static Error failed(std::string text) { return peerFailure(std::move(text), int(h2::ErrorCode::compressionError)); }

    // Lengths below 127 only, which the tests' fields keep to.
    static bool readString(std::string_view& block, std::string& out) {
        if (block.empty() || uint8_t(block[0]) >= 127 || block.size() < 1 + size_t(block[0])) return false;
        out = block.substr(1, size_t(block[0]));
        block.remove_prefix(1 + out.size());
        return true;
    }
};

inline h2::ClientSession literalSession() {
    return h2::ClientSession(std::make_unique<LiteralEncoder>(), std::make_unique<LiteralDecoder>());
}

}  // namespace h2_test
