/*
 * Tests the SOCKS5 client handshake by driving it by hand. Each case builds a Socks5Handshake,
 * takes its pending output(), acknowledges it with written(), and passes proxy reply bytes to
 * feed(). feed() reports how many bytes it used and a status of needMore, done or failed. converse
 * runs that loop over one reply that arrives in pieces, and expectRows checks each table row under
 * each split that testing_feed::expectEveryWay tries, so an outcome must not depend on how the
 * bytes arrive.
 */
#include "client/socks5.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../http/feed_ways.h"

namespace client {
namespace {

using Status = Socks5Handshake::Status;
using Credentials = Socks5Handshake::Credentials;

constexpr const char* proxy = "127.0.0.1:1080";

// Renders bytes as lowercase two-digit hex joined by single spaces, so {5, 1, 0} gives "05 01 00",
// the form the expected outcomes use; empty input gives an empty string.
std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Taking each byte as unsigned char keeps values above 0x7f in 0..255 for the shift and mask.
    for (const unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Builds a byte string from ints, each narrowed to char; zeros stay in the string as embedded
// bytes.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (const int v : values) out += char(v);
    return out;
}

// Plays the proxy's side: `input` is everything the proxy answers, arriving
// as `arrivals` says, and the stream ends after it when `ends`. What the
// handshake writes is recorded write by write. The outcome names the last
// status, the reply bytes used, the writes and the failure.
std::string converse(Socks5Handshake h, std::string_view input, const std::vector<size_t>& arrivals, bool ends) {
    // Each write is recorded as hex, and writes are joined by " | ".
    std::string sent;
    size_t pos = 0;
    // Starting at needMore makes an empty arrivals list report needMore.
    Status status = Status::needMore;
    // Each arrival is a cumulative offset into input, so input.substr(pos, arrived - pos) is what
    // has come but is not yet used.
    for (const size_t arrived : arrivals) {
        // A feed that finishes one step can leave new output, such as the next request, while
        // bytes of the next reply already sit in the same arrival. Looping writes that output and
        // feeds the rest: when 05 02 01 00 arrive at once, the first feed uses 2 and the loop
        // feeds 01 00 after the authentication request.
        do {
            if (!h.output().empty()) sent += (sent.empty() ? "" : " | ") + hex(h.output());
            h.written();
            size_t used = 0;
            // The end of the stream is signalled only with the arrival that completes the input,
            // so an end can surface only there.
            status = h.feed(input.substr(pos, arrived - pos), ends && arrived == input.size(), used);
            // Unused bytes stay in input and are offered again with the next feed.
            pos += used;
        } while (status == Status::needMore && !h.output().empty());
        // On done or failed, the remaining arrivals are ignored, so used stops there; this is why
        // the tunnel bytes "HTTP/1.1" after a reply give used=12.
        if (status != Status::needMore) break;
    }
    std::string out = std::string(testing_feed::statusName(status)) + " used=" + std::to_string(pos) + " sent=" + sent;
    if (status == Status::failed) out += " error=" + h.error().text;
    // The error's code is read only on failure; otherwise a default ProtocolCode stands in.
    const ProtocolCode code = status == Status::failed ? h.error().code : ProtocolCode{};
    if (code.space == CodeSpace::socksReply) out += " code=" + std::to_string(code.value);
    // A code in any space other than socksReply or none changes the outcome, so such a row fails.
    if (code.space != CodeSpace::socksReply && code.space != CodeSpace::none) out += " code in another space";
    return out;
}

// One table case: the target host and port, the credentials, the whole reply the proxy sends, and
// the expected outcome from converse.
struct Row {
    std::string name;
    std::string host;
    std::string port;
    Credentials credentials;
    std::string reply;
    std::string outcome;
};

void expectRows(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
        testing_feed::expectEveryWay(r.name, r.reply, r.outcome, [&](std::string_view in, const auto& arrivals) {
            // Each split gets a freshly built handshake, and the stream ends after the reply.
            return converse(Socks5Handshake(proxy, r.host, r.port, r.credentials), in, arrivals, true);
        });
    }
}

// Method reply: version 5, method 0 (no authentication).
const std::string noAuth = bytes({5, 0});
const std::string boundV4 = bytes({5, 0, 0, 1, 10, 0, 0, 9, 0x9c, 0x40});
// Version 5, one method offered, method 0.
const std::string greeting = "05 01 00";
// Version 5, two methods offered: 0 and 2 (username/password).
const std::string greetingWithPassword = "05 02 00 02";
const std::string connectLocal80 = "05 01 00 01 7f 00 00 01 00 50";

// used=12 is the 2-byte method reply plus the 10-byte connect reply; with a password, the 2-byte
// authentication reply makes 14.
TEST(Socks5Handshake, RequestBytes) {
    // 255 is the largest length one length byte can carry; the 256-byte rows below show that
    // longer fields are not offered.
    const std::string user255(255, 'u'), password255(255, 'p');
    // clang-format off
    expectRows({
        {"IPv4 literal", "127.0.0.1", "80", {}, noAuth + boundV4,
         "done used=12 sent=" + greeting + " | " + connectLocal80},
        {"IPv6 literal", "2001:db8::1", "443", {}, noAuth + boundV4,
         "done used=12 sent=" + greeting + " | 05 01 00 04 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 01 bb"},
        {"IPv4-mapped IPv6 literal", "::ffff:1.2.3.4", "1", {}, noAuth + boundV4,
         "done used=12 sent=" + greeting + " | 05 01 00 04 00 00 00 00 00 00 00 00 00 00 ff ff 01 02 03 04 00 01"},
        {"name for the proxy to resolve", "example.com", "65535", {}, noAuth + boundV4,
         "done used=12 sent=" + greeting + " | 05 01 00 03 0b " + hex("example.com") + " ff ff"},
        {"port with leading zeros", "127.0.0.1", "00080", {}, noAuth + boundV4,
         "done used=12 sent=" + greeting + " | " + connectLocal80},
        {"not quite an IPv4 literal", "1.2.3", "8080", {}, noAuth + boundV4,
         "done used=12 sent=" + greeting + " | 05 01 00 03 05 " + hex("1.2.3") + " 1f 90"},
        {"name of 255 bytes", std::string(255, 'a'), "80", {}, noAuth + boundV4,
         "done used=12 sent=" + greeting + " | 05 01 00 03 ff " + hex(std::string(255, 'a')) + " 00 50"},
        {"password accepted", "127.0.0.1", "80", {"user", "pass"}, bytes({5, 2, 1, 0}) + boundV4,
         "done used=14 sent=" + greetingWithPassword + " | 01 04 " + hex("user") + " 04 " + hex("pass") + " | " +
             connectLocal80},
        {"password of 255 bytes and empty", "127.0.0.1", "80", {user255, ""}, bytes({5, 2, 1, 0}) + boundV4,
         "done used=14 sent=" + greetingWithPassword + " | 01 ff " + hex(user255) + " 00 | " + connectLocal80},
        {"longest user and password", "127.0.0.1", "80", {"u", password255}, bytes({5, 2, 1, 0}) + boundV4,
         "done used=14 sent=" + greetingWithPassword + " | 01 01 75 ff " + hex(password255) + " | " +
             connectLocal80},
        {"password offered, none chosen", "127.0.0.1", "80", {"user", "pass"}, noAuth + boundV4,
         "done used=12 sent=" + greetingWithPassword + " | " + connectLocal80},
        {"another method chosen goes on to connect", "127.0.0.1", "80", {}, bytes({5, 1}) + boundV4,
         "done used=12 sent=" + greeting + " | " + connectLocal80},
        {"empty user not offered", "127.0.0.1", "80", {"", "pass"}, noAuth + boundV4,
         "done used=12 sent=" + greeting + " | " + connectLocal80},
        {"user of 256 bytes not offered", "127.0.0.1", "80", {std::string(256, 'u'), ""}, noAuth + boundV4,
         "done used=12 sent=" + greeting + " | " + connectLocal80},
        {"password of 256 bytes not offered, then asked for", "127.0.0.1", "80", {"u", std::string(256, 'p')},
         bytes({5, 2, 1, 0}) + boundV4, "done used=14 sent=" + greeting + " | 01 00 00 | " + connectLocal80},
        {"sub-negotiation version not checked", "127.0.0.1", "80", {"u", "p"}, bytes({5, 2, 9, 0}) + boundV4,
         "done used=14 sent=" + greetingWithPassword + " | 01 01 75 01 70 | " + connectLocal80},
    });
    // clang-format on
}

TEST(Socks5Handshake, ConnectReplies) {
    // The method reply plus version, status 0 and reserved byte of the connect reply, 5 bytes.
    // IPv4 then gives 5+1+4+2=12 used, IPv6 5+1+16+2=24, and "localhost" 5+2+9+2=18.
    const std::string head = noAuth + bytes({5, 0, 0});
    const std::string sent = " sent=" + greeting + " | " + connectLocal80;
    // clang-format off
    expectRows({
        {"bound IPv4 address", "127.0.0.1", "80", {}, head + bytes({1, 1, 2, 3, 4, 0, 80}), "done used=12" + sent},
        {"bound IPv6 address", "127.0.0.1", "80", {}, head + bytes({4}) + std::string(16, '\1') + bytes({0, 80}),
         "done used=24" + sent},
        {"bound name", "127.0.0.1", "80", {}, head + bytes({3, 9}) + "localhost" + bytes({0, 80}),
         "done used=18" + sent},
        {"bound name of 0 bytes", "127.0.0.1", "80", {}, head + bytes({3, 0, 0, 80}), "done used=9" + sent},
        {"bound name of 255 bytes", "127.0.0.1", "80", {}, head + bytes({3, 255}) + std::string(255, 'n') + bytes({0, 80}),
         "done used=264" + sent},
        {"tunnel bytes after the reply left", "127.0.0.1", "80", {}, head + bytes({1, 1, 2, 3, 4, 0, 80}) + "HTTP/1.1",
         "done used=12" + sent},
        {"reply version not checked", "127.0.0.1", "80", {}, noAuth + bytes({0, 0, 0, 1, 1, 2, 3, 4, 0, 80}),
         "done used=12" + sent},
        {"unknown address type 0", "127.0.0.1", "80", {}, head + bytes({0, 1, 2, 3, 4, 0, 80}),
         "failed used=6" + sent + " error=proxy: got unknown address type 0 from SOCKS5 proxy at 127.0.0.1:1080"},
        {"unknown address type 2", "127.0.0.1", "80", {}, head + bytes({2}),
         "failed used=6" + sent + " error=proxy: got unknown address type 2 from SOCKS5 proxy at 127.0.0.1:1080"},
        {"unknown address type 255", "127.0.0.1", "80", {}, head + bytes({255}),
         "failed used=6" + sent + " error=proxy: got unknown address type 255 from SOCKS5 proxy at 127.0.0.1:1080"},
    });
    // clang-format on
}

// Every nonzero status byte fails the handshake and carries the byte as a socksReply code.
TEST(Socks5Handshake, ReplyCodes) {
    // Names for status codes 1 through 8, in order; texts[code - 1] maps code 1 to "general
    // failure".
    const char* texts[] = {"general failure",       "connection forbidden",      "network unreachable",
                           "host unreachable",      "connection refused",        "TTL expired",
                           "command not supported", "address type not supported"};
    std::vector<Row> rows;
    // Code 0 means success, so the loop starts at 1.
    for (int code = 1; code <= 255; ++code) {
        // Codes 9 to 255 share one text.
        const std::string text = code <= 8 ? texts[code - 1] : "unknown error";
        // The code decides before the address type is looked at.
        // clang-format off
        rows.push_back({"code " + std::to_string(code), "127.0.0.1", "80", {}, noAuth + bytes({5, code, 0, 7}),
                        "failed used=6 sent=" + greeting + " | " + connectLocal80 +
                            " error=proxy: SOCKS5 proxy at 127.0.0.1:1080 failed to connect: " + text +
                            " code=" + std::to_string(code)});
        // clang-format on
    }
    // 255 rows, each also run under every split.
    expectRows(rows);
}

// Refused proxy answers fail after the bytes read so far. A bad target host or port fails at
// construction, so used=0 and nothing was sent.
TEST(Socks5Handshake, Refusals) {
    // One byte longer than the domain length byte can describe.
    const std::string name256(256, 'a');
    // clang-format off
    expectRows({
        {"greeting reply of version 4", "127.0.0.1", "80", {}, bytes({4, 0}),
         "failed used=2 sent=" + greeting + " error=proxy: SOCKS5 proxy at 127.0.0.1:1080 has unexpected version 4"},
        {"version checked before the method", "127.0.0.1", "80", {}, bytes({0, 255}),
         "failed used=2 sent=" + greeting + " error=proxy: SOCKS5 proxy at 127.0.0.1:1080 has unexpected version 0"},
        {"no acceptable method", "127.0.0.1", "80", {}, bytes({5, 255}),
         "failed used=2 sent=" + greeting + " error=proxy: SOCKS5 proxy at 127.0.0.1:1080 requires authentication"},
        {"password refused", "127.0.0.1", "80", {"u", "p"}, bytes({5, 2, 1, 1}),
         "failed used=4 sent=" + greetingWithPassword +
             " | 01 01 75 01 70 error=proxy: SOCKS5 proxy at 127.0.0.1:1080 rejected username/password"},
        {"name of 256 bytes", name256, "80", {}, "",
         "failed used=0 sent= error=proxy: destination hostname too long: " + name256},
        {"port 0", "127.0.0.1", "0", {}, "", "failed used=0 sent= error=proxy: port number out of range: 0"},
        {"port 65536", "example.com", "65536", {}, "",
         "failed used=0 sent= error=proxy: port number out of range: 65536"},
        {"negative port", "example.com", "-1", {}, "", "failed used=0 sent= error=proxy: port number out of range: -1"},
        {"port 2^32+443", "example.com", "4294967739", {}, "",
         "failed used=0 sent= error=proxy: port number out of range: 4294967739"},
        {"port beyond 64 bits", "example.com", "18446744073709552059", {}, "",
         "failed used=0 sent= error=proxy: port number out of range: 18446744073709552059"},
        {"no port", "example.com", "", {}, "", "failed used=0 sent= error=proxy: port number out of range: "},
    });
    // clang-format on
}

// A stream that ends between fields gives "EOF", one that ends inside a field gives "unexpected
// EOF", and each text names the field being read.
TEST(Socks5Handshake, EndOfStream) {
    const std::string sent = " sent=" + greeting + " | " + connectLocal80;
    // Method reply plus the first three connect-reply bytes; the address type byte is left to each
    // row.
    const std::string reply = noAuth + bytes({5, 0, 0});
    const std::string prefix = " error=proxy: failed to read ";
    // Each error text puts the proxy address in this part.
    const std::string at = " SOCKS5 proxy at 127.0.0.1:1080: ";
    // clang-format off
    expectRows({
        {"before the greeting reply", "127.0.0.1", "80", {}, "",
         "failed used=0 sent=" + greeting + prefix + "greeting from" + at + "EOF"},
        {"inside the greeting reply", "127.0.0.1", "80", {}, bytes({5}),
         "failed used=0 sent=" + greeting + prefix + "greeting from" + at + "unexpected EOF"},
        {"before the authentication reply", "127.0.0.1", "80", {"u", "p"}, bytes({5, 2}),
         "failed used=2 sent=" + greetingWithPassword + " | 01 01 75 01 70" + prefix + "authentication reply from" +
             at + "EOF"},
        {"inside the authentication reply", "127.0.0.1", "80", {"u", "p"}, bytes({5, 2, 1}),
         "failed used=2 sent=" + greetingWithPassword + " | 01 01 75 01 70" + prefix + "authentication reply from" +
             at + "unexpected EOF"},
        {"before the connect reply", "127.0.0.1", "80", {}, noAuth,
         "failed used=2" + sent + prefix + "connect reply from" + at + "EOF"},
        {"inside the connect reply", "127.0.0.1", "80", {}, reply,
         "failed used=2" + sent + prefix + "connect reply from" + at + "unexpected EOF"},
        {"before the domain length", "127.0.0.1", "80", {}, reply + bytes({3}),
         "failed used=6" + sent + prefix + "domain length from" + at + "EOF"},
        {"before the address", "127.0.0.1", "80", {}, reply + bytes({1}),
         "failed used=6" + sent + prefix + "address from" + at + "EOF"},
        {"inside the IPv6 address", "127.0.0.1", "80", {}, reply + bytes({4}) + std::string(15, '\0'),
         "failed used=6" + sent + prefix + "address from" + at + "unexpected EOF"},
        {"inside the name", "127.0.0.1", "80", {}, reply + bytes({3, 2, 'a'}),
         "failed used=7" + sent + prefix + "address from" + at + "unexpected EOF"},
        {"before the port", "127.0.0.1", "80", {}, reply + bytes({1, 1, 2, 3, 4}),
         "failed used=10" + sent + prefix + "port from" + at + "EOF"},
        {"before the port of an empty name", "127.0.0.1", "80", {}, reply + bytes({3, 0}),
         "failed used=7" + sent + prefix + "port from" + at + "EOF"},
        {"inside the port", "127.0.0.1", "80", {}, reply + bytes({3, 1, 'a', 0}),
         "failed used=8" + sent + prefix + "port from" + at + "unexpected EOF"},
    });
    // clang-format on
}

// Each step names itself for a driver whose write or read fails, and asks
// for no byte past the reply, so the tunnel's first bytes stay unread.
TEST(Socks5Handshake, StepsNameTheirFailuresAndWantOnlyTheReply) {
    // Drives the handshake step by step through a name reply, noting the failure prefix and the
    // number of bytes wanted after each step.
    Socks5Handshake h(proxy, "example.com", "443", {"u", "p"});
    std::vector<std::string> steps;
    // Records the prefix a driver would put before a failed write or read, with the count of bytes
    // the step wants.
    const auto note = [&] { steps.push_back(h.failurePrefix() + std::to_string(h.wanted())); };
    // Each feed must use all it is given and not fail, because wanted never asked for more than
    // the step's reply.
    const auto feed = [&](const std::string& in) {
        size_t used = 0;
        EXPECT_NE(h.feed(in, false, used), Status::failed);
        EXPECT_EQ(used, in.size());
    };
    // Before written(), the greeting is still being written, so nothing is wanted.
    note();
    h.written();
    note();
    // Method 2 chosen: the next step writes the authentication request.
    feed(bytes({5, 2}));
    note();
    h.written();
    note();
    feed(bytes({1, 0}));
    note();
    h.written();
    note();
    // Address type 3 means a name follows, and its length byte is wanted next.
    feed(bytes({5, 0, 0, 3}));
    note();
    // With a name length of 1, wanted becomes 3: one name byte plus the two port bytes.
    feed(bytes({1}));
    note();
    feed("x");
    note();
    size_t used = 0;
    // The port completes the reply; the last note shows an empty prefix and nothing wanted.
    EXPECT_EQ(h.feed(bytes({0, 80}), false, used), Status::done);
    note();
    const std::string at = " SOCKS5 proxy at 127.0.0.1:1080: ";
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "proxy: failed to write greeting to" + at + "0",
                         "proxy: failed to read greeting from" + at + "2",
                         "proxy: failed to write authentication request to" + at + "0",
                         "proxy: failed to read authentication reply from" + at + "2",
                         "proxy: failed to write connect request to" + at + "0",
                         "proxy: failed to read connect reply from" + at + "4",
                         "proxy: failed to read domain length from" + at + "1",
                         "proxy: failed to read address from" + at + "3",
                         "proxy: failed to read port from" + at + "2",
                         "0",
                     }));
}

// Without the end of the stream, a reply that is cut short waits. used counts only whole fields: 2
// + 4 + 4 = 10 for the connect reply, and the lone port byte stays unused.
TEST(Socks5Handshake, WithoutTheEndAShortReplyNeedsMore) {
    // clang-format off
    const Row rows[] = {
        {"greeting reply", "127.0.0.1", "80", {}, bytes({5}), "needMore used=0 sent=" + greeting},
        {"connect reply", "127.0.0.1", "80", {}, noAuth + bytes({5, 0, 0, 1, 1, 2, 3, 4, 0}),
         "needMore used=10 sent=" + greeting + " | " + connectLocal80},
    };
    // clang-format on
    for (const Row& r : rows) {
        // Each split of the reply, with the stream left open.
        for (const auto& way : testing_feed::feedWays(r.reply.size()))
            EXPECT_EQ(converse(Socks5Handshake(proxy, r.host, r.port), r.reply, way.arrivals, false), r.outcome)
                << r.name << " (" << way.name << ")";
    }
}

// A refusal in the proxy's answer is a peer error. A bad target port is a local error, caught by
// the constructor before anything is written.
TEST(Socks5Handshake, ProxyAnswersArePeerFailuresTargetChecksLocal) {
    Socks5Handshake refused(proxy, "127.0.0.1", "80");
    refused.written();
    size_t used = 0;
    EXPECT_EQ(refused.feed(bytes({5, 255}), false, used), Status::failed);
    EXPECT_EQ(refused.error().kind, ErrorKind::peer);

    Socks5Handshake badPort(proxy, "127.0.0.1", "0");
    // failed() is already true after construction, with no feed.
    EXPECT_TRUE(badPort.failed());
    EXPECT_EQ(badPort.error().kind, ErrorKind::local);
    EXPECT_EQ(badPort.output(), "");
}

}  // namespace
}  // namespace client
