// The TLS client against a scripted server that breaks the protocol in one
// way per run (scripted_tls_server.py): each fault ends the handshake, or
// the read after it, with its own text, the server receives the alert that
// belongs to it, and no byte of a failed record reaches the reader.
#include "tls/tls_stream.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/tcp_stream.h"
#include "scripted_server.h"

namespace tls {
namespace {

const std::string request = "GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n";
const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n/x";

// What the client made of one connection.
struct Outcome {
    std::string failure;   // of the handshake or of a read after it
    std::string protocol;  // once the handshake is done
    std::string received;  // what the reads handed out
};

// Connects, shakes hands, sends the request and reads until a failure, the
// end, or (when `whole` is true) the whole answer.
asio::awaitable<Outcome> converse(uint16_t port, bool whole) {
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
    const asio::const_buffer out = asio::buffer(request);
    Result<void> sent = co_await tls.write({&out, 1});
    if (!sent) co_return Outcome{sent.error().text, tls.protocol()};
    std::string buffer(4096, '\0');
    while (!whole || outcome.received.size() < answer.size()) {
        Result<size_t> got = co_await tls.readSome(buffer);
        if (!got) {
            outcome.failure = got.error().text;
            break;
        }
        if (*got == 0) break;
        outcome.received.append(buffer, 0, *got);
    }
    tls.close();
    co_return outcome;
}

Outcome run(uint16_t port, bool whole) {
    asio::io_context io;
    Outcome outcome;
    asio::co_spawn(io, converse(port, whole), [&](std::exception_ptr e, Outcome o) {
        outcome = e ? Outcome{"exception"} : std::move(o);
    });
    io.run();
    return outcome;
}

struct FaultCase {
    std::string fault;
    std::string failure;              // "" when the conversation succeeds
    std::vector<std::string> server;  // what the server met, as ScriptedServer::seen tells it
    std::string received = "";        // application bytes the client handed out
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

TEST(HandshakeFaults, EachFaultEndsWithItsTextAndAlert) {
    const pki::PemFiles files = pki::writePem(
        "scripted", pki::issue({.commonName = "localhost", .dnsNames = {"localhost"}, .keyType = pki::KeyType::rsa2048},
                               &pki::testRoot().authority));
    uint16_t port = 9400;
    for (const FaultCase& c : cases) {
        ScriptedServer server(c.fault, ++port, files);
        const std::optional<std::string> notListening = server.waitListening();
        ASSERT_FALSE(notListening) << *notListening;
        const Outcome outcome = run(port, c.failure.empty());
        EXPECT_EQ(outcome.failure, c.failure) << c.fault;
        EXPECT_EQ(outcome.received, c.received) << c.fault;
        if (c.failure.empty()) {
            EXPECT_EQ(outcome.protocol, "http/1.1") << c.fault;
        }
        EXPECT_EQ(server.seen(), c.server) << c.fault;
    }
}

}  // namespace
}  // namespace tls
