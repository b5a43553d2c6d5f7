// The TLS client against a scripted server (scripted_tls_server.py) that
// breaks the protocol in one way per case: each fault ends the handshake, or
// the read after it, with its own text, the server receives the alert that
// belongs to it, and no byte of a failed record reaches the reader. The same
// server is also the peer for the 3DES suites, which no common server
// offers any more.
#include "tls/tls_stream.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "net/tcp_stream.h"
#include "scripted_server.h"

namespace tls {
namespace {

std::string requestFor(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n"; }

// The server's answer: the target as the body.
std::string answerFor(const std::string& target) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(target.size()) +
           "\r\n\r\n" + target;
}

const std::string answer = answerFor("/x");

// What the client made of one connection.
struct Outcome {
    std::string failure;   // of the handshake or of a read after it
    std::string protocol;  // once the handshake is done
    std::string received;  // what the reads handed out
};

// Reads into `outcome` until it holds `until` bytes; false at a failure or
// the end first.
asio::awaitable<bool> readUntil(TlsStream& tls, Outcome& outcome, size_t until) {
    std::string buffer(4096, '\0');
    while (outcome.received.size() < until) {
        Result<size_t> got = co_await tls.readSome(buffer);
        if (!got) outcome.failure = got.error().text;
        if (!got || *got == 0) co_return false;
        outcome.received.append(buffer, 0, *got);
    }
    co_return true;
}

// Connects, shakes hands, and sends a request for each target in turn,
// each in one write gathering it from three pieces; after each it reads its whole answer or (when `whole`
// is false) until a failure or the end.
asio::awaitable<Outcome> converse(uint16_t port, std::vector<std::string> targets, bool whole) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(executor);
    const asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
    co_await socket.async_connect(server, asio::use_awaitable);
    auto tcp = std::make_unique<net::TcpStream>(std::move(socket), "127.0.0.1:" + std::to_string(port));
    std::vector<std::string> protocols(1, "http/1.1");
    Result<std::unique_ptr<TlsStream>> secured =
        co_await connectTls(std::move(tcp), "localhost", std::move(protocols), std::chrono::seconds(10));
    if (!secured) co_return Outcome{secured.error().text};
    TlsStream& tls = **secured;
    Outcome outcome{"", tls.protocol()};
    for (const std::string& target : targets) {
        const std::string request = requestFor(target);
        const size_t third = request.size() / 3;
        const asio::const_buffer pieces[] = {asio::buffer(request.data(), third),
                                             asio::buffer(request.data() + third, third),
                                             asio::buffer(request.data() + 2 * third, request.size() - 2 * third)};
        Result<void> sent = co_await tls.write(pieces);
        if (!sent) {
            outcome.failure = sent.error().text;
            break;
        }
        const size_t until =
            whole ? outcome.received.size() + answerFor(target).size() : std::numeric_limits<size_t>::max();
        const bool answered = co_await readUntil(tls, outcome, until);
        if (!answered) break;
    }
    tls.close();
    co_return outcome;
}

Outcome run(uint16_t port, std::vector<std::string> targets, bool whole) {
    asio::io_context io;
    Outcome outcome;
    asio::co_spawn(io, converse(port, std::move(targets), whole),
                   [&](std::exception_ptr e, Outcome o) { outcome = e ? Outcome{"exception"} : std::move(o); });
    io.run();
    return outcome;
}

struct FaultCase {
    std::string fault;
    std::string failure;              // "" when the conversation succeeds
    std::vector<std::string> server;  // what the server met, as ScriptedServer::seen tells it
    std::string received = "";        // application bytes the client handed out
    Protocol protocol = {};
};

const std::string unexpected = "tls: unexpected message";
const std::string badMac = "local error: tls: bad record MAC";

const std::vector<FaultCase> cases = {
    {"none", "", {"client_finished true"}, answer},
    // unrecognized_name as a warning before the ServerHello is ignored.
    {"warning_alert", "", {"client_finished true"}, answer},
    {"request_client_cert", "", {"client_certificate 000000", "client_finished true"}, answer},
    // Handshake messages only in their order.
    {"skip_server_key_exchange", unexpected, {"alert 2 10"}},
    {"ccs_before_keys", unexpected, {"alert 2 10"}},
    {"app_data_before_finished", unexpected, {"client_finished true", "alert 2 10"}},
    {"no_finished", unexpected, {"client_finished true", "alert 2 10"}},
    // Signatures, Finished, curves and points checked.
    {"bad_ske_signature", "tls: server's key exchange signature is invalid", {"alert 2 51"}},
    {"wrong_finished", "tls: server's Finished message is incorrect", {"client_finished true", "alert 2 51"}},
    {"curve_not_offered", "tls: server chose a curve we did not offer", {"alert 2 47"}},
    {"invalid_point", "tls: invalid server key share", {"alert 2 47"}},
    // Records: a flipped tag bit, and a good record again under the next
    // sequence number; the good one is read, nothing of a failed one.
    {"tampered_record", badMac, {"client_finished true", "alert 2 20"}},
    {"replayed_record", badMac, {"client_finished true", "alert 2 20"}, answer},
    // CBC records: a bit of the MAC, and a padding byte other than its
    // length, spoilt before encryption.
    {"bad_mac", badMac, {"client_finished true", "alert 2 20"}, "", {"0xc012", "0x0303"}},
    {"bad_padding", badMac, {"client_finished true", "alert 2 20"}, "", {"0x000a", "0x0301"}},
    {"oversized_record", "local error: tls: record overflow", {"alert 2 22"}},
    // What the server chose.
    {"ssl3_version", "tls: server selected unsupported protocol version 300", {"alert 2 70"}},
    {"alpn_and_npn", "tls: server answered both ALPN and NPN", {"alert 2 47"}},
    // Answers that are not TLS, and the server's own fatal alert: no alert back.
    {"http_response", "http: server gave HTTP response to HTTPS client", {}},
    {"not_handshake", "tls: first record does not look like a TLS handshake", {}},
    {"fatal_alert", "remote error: tls: handshake failure", {}},
    // Renegotiation refused with a warning; the read under way fails.
    {"hello_request_after_handshake", "local error: tls: no renegotiation", {"client_finished true", "alert 1 100"}},
};

const pki::PemFiles& serverFiles() {
    static const pki::PemFiles files = pki::writePem(
        "scripted", pki::issue({.commonName = "localhost", .dnsNames = {"localhost"}, .keyType = pki::KeyType::rsa2048},
                               &pki::testRoot().authority));
    return files;
}

TEST(HandshakeFaults, EachFaultEndsWithItsTextAndAlert) {
    const uint16_t port = 9401;
    ScriptedServer server(port, serverFiles());
    const std::optional<std::string> notListening = server.waitListening();
    ASSERT_FALSE(notListening) << *notListening;
    for (const FaultCase& c : cases) {
        const Result<ScriptLog> log = server.serve(c.fault, c.protocol);
        ASSERT_TRUE(log) << log.error().text;
        const Outcome outcome = run(port, {"/x"}, c.failure.empty());
        EXPECT_EQ(outcome.failure, c.failure) << c.fault;
        EXPECT_EQ(outcome.received, c.received) << c.fault;
        if (c.failure.empty()) {
            EXPECT_EQ(outcome.protocol, "http/1.1") << c.fault;
        }
        EXPECT_EQ(log->seen(), c.server) << c.fault;
    }
}

// Each 3DES suite under TLS 1.0 (IVs chained) and 1.2 (explicit IVs):
// several records each way, a write over 2^14 bytes cut into two records
// and each write's three pieces sharing them,
// and every record of ours under the version the server chose.
TEST(ScriptedSuites, TripleDesCarriesDataBothWays) {
    const std::string big = "/" + std::string(20000, 'b');
    const std::vector<std::string> targets = {"/a", big, "/c"};
    std::string answers;
    for (const std::string& target : targets) answers += answerFor(target);
    const size_t fullRecord = 1 << 14;
    const uint16_t port = 9451;
    ScriptedServer server(port, serverFiles());
    const std::optional<std::string> notListening = server.waitListening();
    ASSERT_FALSE(notListening) << *notListening;
    for (const Protocol& protocol : {Protocol{"0xc012", "0x0301"}, Protocol{"0xc012", "0x0303"},
                                     Protocol{"0x000a", "0x0301"}, Protocol{"0x000a", "0x0303"}}) {
        const std::string row = protocol.suite + " " + protocol.version;
        const Result<ScriptLog> log = server.serve("none", protocol);
        ASSERT_TRUE(log) << log.error().text;
        const Outcome outcome = run(port, targets, true);
        EXPECT_EQ(outcome.failure, "") << row;
        EXPECT_TRUE(outcome.received == answers) << row << ": " << outcome.received.size() << " bytes read";
        EXPECT_EQ(log->seen(), std::vector<std::string>{"client_finished true"}) << row;
        const std::string version = protocol.version.substr(2) + " ";
        const std::vector<std::string> records = {
            version + std::to_string(requestFor("/a").size()),
            version + std::to_string(fullRecord),
            version + std::to_string(requestFor(big).size() - fullRecord),
            version + std::to_string(requestFor("/c").size()),
        };
        EXPECT_EQ(log->dataRecords(), records) << row;
    }
}

}  // namespace
}  // namespace tls
