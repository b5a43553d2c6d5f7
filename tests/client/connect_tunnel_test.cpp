/*
 * Tests ConnectTunnel as a machine without I/O. output() gives the CONNECT request and written()
 * says it went out. feed() takes the proxy's answer piece by piece, sets used to the bytes it
 * took, and returns needMore, done or failed. Each table row is fed every way expectEveryWay
 * splits it, and converse turns the run into one line to compare. Two further tests check that
 * nothing is taken before written(), and that a refusal is the peer's error.
 */
#include "client/connect_tunnel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../http/feed_ways.h"

namespace client {
namespace {

using Status = ConnectTunnel::Status;

// Plays the proxy's side: `input` is everything the proxy answers, arriving
// as `arrivals` says, and the stream ends after it when `ends`. The outcome
// names the last status, the answer's bytes used and the failure.
std::string converse(ConnectTunnel& tunnel, std::string_view input, const std::vector<size_t>& arrivals, bool ends) {
    // Before written() feed takes nothing, so this comes first.
    tunnel.written();
    size_t pos = 0;
    Status status = Status::needMore;
    // Each arrival is an end position. Bytes not used are offered again with the next arrival.
    for (const size_t arrived : arrivals) {
        size_t used = 0;
        // The end is signalled only once every byte of the input has been offered.
        status = tunnel.feed(input.substr(pos, arrived - pos), ends && arrived == input.size(), used);
        pos += used;
        // pos then counts only the answer's bytes. For established plus clientHello it is 39, not
        // 45.
        if (status != Status::needMore) break;
    }
    std::string out = std::string(testing_feed::statusName(status)) + " used=" + std::to_string(pos);
    if (status == Status::failed) out += " error=" + tunnel.error().text;
    return out;
}

struct Row {
    std::string name;
    std::string answer;
    std::string outcome;
    // A row may lower the limit, as the last row's 32 does.
    size_t headLimit = kMaxResponseHead;
};

const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
// Bytes past the head that belong to the tunnel, never to the answer.
const std::string clientHello = "\x16\x03\x01\x02\x00\x01";

TEST(ConnectTunnel, Answers) {
    const std::string refusal = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 5\r\n\r\n";
    const std::string withFields = "HTTP/1.0 200 OK\r\nProxy-Agent: p\r\nVia: 1.1 p\r\n\r\n";
    // Both heads are taken: 25 bytes of the 100 answer plus 39 make used=64.
    const std::string continued = "HTTP/1.1 100 Continue\r\n\r\n" + established;
    const std::string bareLineEnds = "HTTP/1.1 200 OK\nX: y\n\n";
    // Only 200 opens the tunnel; 204 fails with used=27, its whole head. The over-limit row stops
    // at 17, the status line, before the field pushes past 32.
    const std::vector<Row> rows = {
        {"200 opens the tunnel", established, "done used=" + std::to_string(established.size())},
        {"the tunnel's first bytes are left", established + clientHello,
         "done used=" + std::to_string(established.size())},
        {"fields and HTTP/1.0", withFields + clientHello, "done used=" + std::to_string(withFields.size())},
        {"one 100 Continue skipped", continued, "done used=" + std::to_string(continued.size())},
        {"bare line feeds", bareLineEnds + "x", "done used=" + std::to_string(bareLineEnds.size())},
        {"refusal by its reason phrase, body left", refusal + "nope!",
         "failed used=" + std::to_string(refusal.size()) + " error=Proxy Authentication Required"},
        {"another 2xx refuses too", "HTTP/1.1 204 No Content\r\n\r\n", "failed used=27 error=No Content"},
        {"no reason phrase", "HTTP/1.1 403\r\n\r\n", "failed used=16 error="},
        {"closed before a byte", "", "failed used=0 error=EOF"},
        {"closed inside the head", "HTTP/1.1 200 OK\r\n", "failed used=17 error=unexpected EOF"},
        {"not a status line", "SSH-2.0-x\r\n\r\n", "failed used=11 error=malformed HTTP response \"SSH-2.0-x\""},
        {"bad status code", "HTTP/1.1 2000 OK\r\n\r\n", "failed used=18 error=malformed HTTP status code \"2000\""},
        {"head over the limit", "HTTP/1.1 200 OK\r\nX: " + std::string(40, 'a') + "\r\n\r\n",
         "failed used=17 error=http: server response head exceeds 32 bytes", 32},
    };
    for (const Row& r : rows) {
        testing_feed::expectEveryWay(r.name, r.answer, r.outcome, [&](std::string_view in, const auto& arrivals) {
            // A fresh tunnel for each split, since a decided tunnel takes nothing more.
            ConnectTunnel tunnel("example.com:443", "", r.headLimit);
            return converse(tunnel, in, arrivals, true);
        });
    }
}

TEST(ConnectTunnel, WritesTheRequestBeforeReading) {
    ConnectTunnel tunnel("example.com:443", "Basic dTpw");
    EXPECT_EQ(tunnel.output(),
              "CONNECT example.com:443 HTTP/1.1\r\n"
              "Host: example.com:443\r\n"
              "User-Agent: relay/1.1\r\n"
              "Proxy-Authorization: Basic dTpw\r\n"
              "\r\n");
    // Starts at 1 to show feed sets it to 0 rather than leaving it.
    size_t used = 1;
    EXPECT_EQ(tunnel.feed(established, false, used), Status::needMore);
    EXPECT_EQ(used, 0u);
    // Once written, output() is empty.
    tunnel.written();
    EXPECT_TRUE(tunnel.output().empty());
    EXPECT_EQ(tunnel.feed(established, false, used), Status::done);
    EXPECT_EQ(used, established.size());
    // Once decided, it takes nothing more.
    EXPECT_EQ(tunnel.feed(clientHello, false, used), Status::done);
    // clientHello stays for the tunnel's reader.
    EXPECT_EQ(used, 0u);
}

TEST(ConnectTunnel, RefusalIsThePeers) {
    ConnectTunnel tunnel("example.com:443", "");
    tunnel.written();
    size_t used = 0;
    ASSERT_EQ(tunnel.feed("HTTP/1.1 502 Bad Gateway\r\n\r\n", false, used), Status::failed);
    EXPECT_EQ(tunnel.error().text, "Bad Gateway");
    // The proxy's refusal counts as the peer's error, not a local one.
    EXPECT_EQ(tunnel.error().kind, ErrorKind::peer);
}

}  // namespace
}  // namespace client
