// Plays arbitrary bytes as a SOCKS5 proxy's answers, whole and in pieces:
// the first byte picks the target and credentials and where the first
// piece ends, the second the step (one byte at a time when the input is
// short). Both must write the same, use the same bytes and end alike; the
// handshake must decide once the input has ended, and while it needs more
// it must want more than it was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/socks5.h"
#include "split_input.h"

namespace {

using client::Socks5Handshake;

struct Outcome {
    std::string sent, error;
    Socks5Handshake::Status status = Socks5Handshake::Status::needMore;
    size_t used = 0;
    bool operator==(const Outcome&) const = default;
};

Socks5Handshake handshake(uint8_t pick) {
    static const char* const hosts[] = {"127.0.0.1", "2001:db8::1", "example.com", ""};
    Socks5Handshake::Credentials credentials;
    if (pick & 4) credentials = {"user", "pass"};
    return Socks5Handshake("127.0.0.1:1080", hosts[pick & 3], "443", credentials);
}

Outcome converse(uint8_t pick, std::string_view input, size_t arrived, size_t step) {
    Socks5Handshake h = handshake(pick);
    Outcome o;
    for (;;) {
        o.sent += h.output();
        h.written();
        const std::string_view in = input.substr(o.used, arrived - o.used);
        size_t used = 0;
        o.status = h.feed(in, arrived == input.size(), used);
        if (used > in.size()) __builtin_trap();
        o.used += used;
        if (o.status != Socks5Handshake::Status::needMore) break;
        if (!h.output().empty()) continue;
        if (arrived == input.size() || h.wanted() <= in.size() - used) __builtin_trap();
        arrived = std::min(input.size(), arrived + step);
    }
    if (o.status == Socks5Handshake::Status::failed) o.error = h.error().text;
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    expectSameInPieces(data, size, 3, converse);
    return 0;
}
