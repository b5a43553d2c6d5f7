// Plays arbitrary bytes as a proxy's answer to a CONNECT, whole and in
// pieces: the first byte picks the head limit and where the first piece
// ends, the second the step (one byte at a time when the input is short).
// Both must end alike and use the same bytes; the tunnel must decide once
// the input has ended; and bytes after the input never change what it
// used, so it never takes a byte past the answer's head.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/connect_tunnel.h"
#include "split_input.h"

namespace {

using client::ConnectTunnel;

struct Outcome {
    ConnectTunnel::Status status = ConnectTunnel::Status::needMore;
    std::string error;
    size_t used = 0;
    bool operator==(const Outcome&) const = default;
};

Outcome answer(std::string_view input, size_t arrived, size_t step, size_t limit, bool ends) {
    ConnectTunnel tunnel("example.com:443", "", limit);
    tunnel.written();
    Outcome o;
    for (;;) {
        const std::string_view in = input.substr(o.used, arrived - o.used);
        size_t used = 0;
        o.status = tunnel.feed(in, ends && arrived == input.size(), used);
        if (used > in.size()) __builtin_trap();
        o.used += used;
        if (o.status != ConnectTunnel::Status::needMore || arrived == input.size()) break;
        arrived = std::min(input.size(), arrived + step);
    }
    if (o.status == ConnectTunnel::Status::needMore && ends) __builtin_trap();
    if (o.status == ConnectTunnel::Status::failed) o.error = tunnel.error().text;
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto in = splitInput(data, size, 1);
    if (!in) return 0;
    const size_t limit = data[0] & 1 ? 64 : client::kMaxResponseHead;
    const Outcome whole = answer(in->input, in->input.size(), 1, limit, true);
    if (!(whole == answer(in->input, in->first, in->step, limit, true))) __builtin_trap();
    // A head that ended within the input ends alike with the input cut
    // right after it and with it left open: what follows was not looked at.
    if (whole.status == ConnectTunnel::Status::done) {
        const std::string_view head = in->input.substr(0, whole.used);
        if (!(answer(head, head.size(), 1, limit, false) == whole)) __builtin_trap();
        if (!(answer(in->input, in->input.size(), 1, limit, false) == whole)) __builtin_trap();
    }
    return 0;
}
