// Reads arbitrary bytes as a server's records, whole and in pieces (the
// first control byte picks the first piece and, in its low bit, TLS 1.0 or
// 1.2 for CBC; the second the step), three times: with no cipher, with a
// fixed-key AES-128-CBC cipher and with a fixed-key AES-128-GCM one. Each
// way must hand out the same records and end alike; no record may hold
// more than 2^14 bytes or be of a type outside 20-23.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "split_input.h"
#include "tls/record_layer.h"

namespace {

using namespace tls;

enum class Protection { none, cbc, gcm };

std::unique_ptr<RecordCipher> readCipher(Protection p, uint16_t version) {
    static const std::vector<uint8_t> key(16, 0x01), iv(16, 0x02), macKey(20, 0x03);
    if (p == Protection::none) return nullptr;
    const Suite& suite = *findSuite(p == Protection::cbc ? 0x002F : 0x009C);
    return makeRecordCipher(suite, version, key, std::span(iv).first(suite.fixedIvLength), macKey);
}

std::string drain(std::string_view input, size_t arrived, size_t step, Protection p, uint16_t version) {
    RecordLayer layer;
    if (p != Protection::none) layer.setReadCipher(readCipher(p, version));
    std::string out;
    size_t fed = 0;
    for (;;) {
        layer.feed({reinterpret_cast<const uint8_t*>(input.data()) + fed, arrived - fed});
        fed = arrived;
        for (;;) {
            Result<std::optional<Record>> r = layer.next();
            if (!r) return out + "failed " + r.error().text;
            if (!*r) break;
            const Record& record = **r;
            if (record.fragment.size() > 1 << 14 || record.type < 20 || record.type > 23) __builtin_trap();
            out += std::to_string(record.type) + "/" + std::to_string(record.version) + "/";
            out.append(record.fragment.begin(), record.fragment.end()) += '\n';
        }
        if (arrived == input.size()) return out + "pending " + std::to_string(layer.pending().size());
        arrived = std::min(input.size(), arrived + step);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto in = splitInput(data, size, 1);
    if (!in) return 0;
    const uint16_t version = data[0] & 1 ? kTls12 : kTls10;
    for (const Protection p : {Protection::none, Protection::cbc, Protection::gcm})
        if (drain(in->input, in->input.size(), 1, p, version) != drain(in->input, in->first, in->step, p, version))
            __builtin_trap();
    return 0;
}
