// Plays arbitrary bytes as an HTTP/2 server's, after the session has
// started and opened a few streams, whole and in pieces: the first byte
// picks how many streams and whether the body is read as it comes. Both
// must give the same events, write the same bytes and use the same input.
// The output waiting after a feed stays near its limit, and a closed
// session has no stream left.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "h2/client_session.h"
#include "split_input.h"

namespace {

using h2::ClientSession;
using h2::Event;

struct Outcome {
    std::string events, sent;
    size_t used = 0;
    bool operator==(const Outcome&) const = default;
};

void record(ClientSession& session, Outcome& o, bool readBody) {
    for (const Event& e : session.takeEvents()) {
        o.events += std::to_string(int(e.kind)) + " " + std::to_string(e.stream) + " " + std::to_string(e.head.status) +
                    " " + std::string(e.data) + e.text + " " + e.error.text + "\n";
        if (readBody && e.kind == Event::Kind::data) session.consumed(e.stream, e.data.size());
    }
    if (session.output().size() > h2::kOutputLimit + 64) __builtin_trap();
    o.sent += session.output();
    session.written();
}

Outcome converse(uint8_t pick, std::string_view input, size_t arrived, size_t step) {
    ClientSession session;
    session.start();
    for (int i = 0; i < (pick & 3); ++i) session.openStream({.authority = "example.com", .path = "/"});
    const bool readBody = pick & 4;
    Outcome o;
    for (;;) {
        const std::string_view in = input.substr(o.used, arrived - o.used);
        size_t used = 0;
        const bool closed = session.feed(in, arrived == input.size(), used) == ClientSession::Status::closed;
        if (used > in.size()) __builtin_trap();
        o.used += used;
        record(session, o, readBody);
        if (closed) break;
        if (used > 0) continue;
        if (arrived == input.size()) __builtin_trap();  // the end of the input closes the session
        arrived = std::min(input.size(), arrived + step);
    }
    if (session.openStreams() != 0) __builtin_trap();
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    expectSameInPieces(data, size, 3, converse);
    return 0;
}
