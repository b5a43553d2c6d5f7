// The engine's rules that a byte string shows better than a real peer:
// what a ServerHello may answer, messages out of their place, records that
// split or share handshake messages, the first bytes, alerts and the end
// of input. Each row runs whole, split at every offset and a byte at a
// time. Handshakes that get further are tested against real peers.
#include "tls/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "hex_bytes.h"
#include "test_pki.h"

namespace tls {
namespace {

using tls_test::hex;
using tls_test::unhex;
using Event = ClientEngine::Event;

// Formats the byte count of a hex body as 2*bytes zero-padded hex digits. For example, "0100" is 2
// bytes, so length("0100", 2) gives "0002". The 9-char buffer fits at most 4 bytes of length plus
// the terminator.
std::string length(const std::string& hexBody, int bytes) {
    char out[9];
    std::snprintf(out, sizeof out, "%0*zx", bytes * 2, unhex(hexBody).size());
    return out;
}

// A record header is the content type, the version (0303 unless given), and a 2-byte body length,
// so record("15", "0246") is "1503030002" + "0246".
std::string record(const std::string& type, const std::string& body, const std::string& version = "0303") {
    return type + version + length(body, 2) + body;
}

// A handshake message is its type followed by a 3-byte body length.
std::string message(const std::string& type, const std::string& body) { return type + length(body, 3) + body; }

// The ServerHello body is 32 random bytes of 0x11 and an empty session id. The extensions block,
// with its 2-byte length, is written only when extensions are given, so the default hello has no
// extensions field at all.
std::string hello(const std::string& version, const std::string& suite, const std::string& extensions = "",
                  const std::string& compression = "00") {
    std::string body = version + std::string(64, '1') + "00" + suite + compression;
    if (!extensions.empty()) body += length(extensions, 2) + extensions;
    return message("02", body);
}

// A TLS 1.2 hello choosing c02f, one of the offered suites, with no extensions.
const std::string kGoodHello = hello("0303", "c02f");
// A Certificate whose 3-byte list length is zero.
const std::string kEmptyCertificate = message("0b", "000000");

// A Certificate message with the chain given in DER.
std::string certificateMessage(const std::vector<std::vector<uint8_t>>& chain) {
    std::string list;
    // Each certificate is prefixed by its own 3-byte length, and message() wraps the whole list
    // under another.
    for (const std::vector<uint8_t>& der : chain) list += length(hex(der), 3) + hex(der);
    return message("0b", length(list, 3) + list);
}

// A Certificate message with a P-256 leaf for example.com from the test root.
std::string trustedCertificate() {
    const pki::Issued leaf =
        pki::issue({.commonName = "example.com", .dnsNames = {"example.com"}}, &pki::testRoot().authority);
    return certificateMessage({pki::der(leaf.certificate.get())});
}

// An empty failure means the engine is still waiting for more input. sent holds the alert record
// the engine writes back, if any.
struct Case {
    const char* name;
    std::string server;  // hex
    std::string failure;
    std::string sent;  // hex of what we sent after the ClientHello
    // When set, feedEnd() is called once after all bytes are fed, to test the end of input.
    bool atEnd = false;
    std::string serverName = "example.com";
};

struct Outcome {
    Event event;
    std::string failure, sent;
};

// Feeds `first` bytes, then `step` bytes per round, calling next() before each feed. It stops at
// the first event other than needMore, or when the input runs out. The failure text is kept only
// for Event::failed.
Outcome run(const Case& c, size_t first, size_t step) {
    const std::vector<uint8_t> in = unhex(c.server);
    // The ClientHello is taken out and dropped, so `sent` holds only what the engine answers.
    ClientEngine engine(c.serverName, {"http/1.1"}, verifyServerChain);
    (void)engine.takeOutput();
    std::vector<uint8_t> sent;
    size_t fed = 0;
    bool ended = false;
    Event e;
    for (size_t take = first;; take = step) {
        e = engine.next();
        const std::vector<uint8_t> out = engine.takeOutput();
        sent.insert(sent.end(), out.begin(), out.end());
        if (e != Event::needMore) break;
        // With the input used up, the end is fed at most once. The `continue` goes back to next()
        // so the engine reports what the end means.
        if (fed == in.size()) {
            if (!c.atEnd || ended) break;
            engine.feedEnd();
            ended = true;
            continue;
        }
        // The last take is cut to what remains. A first of 0 feeds an empty span before the steps
        // begin.
        const size_t n = std::min(take, in.size() - fed);
        engine.feed(std::span(in).subspan(fed, n));
        fed += n;
    }
    return {e, e == Event::failed ? engine.error().text : "", hex(sent)};
}

// An alert record's version is 0301 when the engine fails before accepting a ServerHello, and 0303
// once a TLS 1.2 hello has been taken, as the sent column shows row by row.
TEST(ClientEngine, ServerAnswersTableThreeWays) {
    // Answers the offered http/1.1.
    const std::string alpn = "0010 000b 0009 08 687474702f312e31";
    const std::string npn = "3374 0009 08 687474702f312e31";
    const std::string certificate = trustedCertificate();
    // Rows ending on this message have passed the trusted certificate and the CertificateStatus
    // rule, since the curve is checked only after them.
    const std::string explicitCurve = message("0c", "01 0017 01 04 0401 0000");
    const Case cases[] = {
        {"accepted hello waits for its certificate", record("16", kGoodHello), "", ""},
        {"accepted hello with ALPN", record("16", hello("0303", "c02f", alpn)), "", ""},
        {"SSL 3.0", record("16", hello("0300", "002f"), "0300"),
         "tls: server selected unsupported protocol version 300", "15030100020246"},
        {"TLS 1.3 in the hello", record("16", hello("0304", "c02f")),
         "tls: server selected unsupported protocol version 304", "15030100020246"},
        {"suite not offered", record("16", hello("0303", "0005")), "tls: server chose an unconfigured cipher suite",
         "15030100020228"},
        {"AEAD suite under TLS 1.0", record("16", hello("0301", "c02f"), "0301"),
         "tls: server chose an unconfigured cipher suite", "15030100020228"},
        {"compression", record("16", hello("0303", "c02f", "", "01")),
         "tls: server chose a compression method we did not offer", "1503010002022f"},
        {"renegotiation_info not empty", record("16", hello("0303", "c02f", "ff01 0002 0100")),
         "tls: server's renegotiation_info is not empty", "15030100020228"},
        {"session ticket not offered", record("16", hello("0303", "c02f", "0023 0000")),
         "tls: server sent an extension we did not offer", "1503010002026e"},
        {"server_name without our name", record("16", hello("0303", "c02f", "0000 0000")),
         "tls: server sent an extension we did not offer", "1503010002026e", false, "127.0.0.1"},
        {"ALPN not offered", record("16", hello("0303", "c02f", "0010 0005 0003 02 6832")),
         "tls: server chose a protocol we did not offer", "1503010002022f"},
        {"ALPN and NPN", record("16", hello("0303", "c02f", alpn + npn)), "tls: server answered both ALPN and NPN",
         "1503010002022f"},
        {"compressed points only", record("16", hello("0303", "c02f", "000b 0002 01 01")),
         "tls: server does not take uncompressed points", "1503010002022f"},
        {"extension twice", record("16", hello("0303", "c02f", "0012 0000 0012 0000")),
         "tls: malformed ServerHello message", "15030100020232"},
        {"hello cut short", record("16", message("02", "0303")), "tls: malformed ServerHello message",
         "15030100020232"},
        {"certificate first", record("16", kEmptyCertificate), "tls: unexpected message", "1503010002020a"},
        {"empty certificate list, one record with the hello", record("16", kGoodHello + kEmptyCertificate),
         "tls: server sent no certificate", "1503030002022a"},
        {"hello split over records",
         record("16", kGoodHello.substr(0, 20)) + record("16", kGoodHello.substr(20)) + record("16", kEmptyCertificate),
         "tls: server sent no certificate", "1503030002022a"},
        {"alert inside a split message", record("16", kGoodHello.substr(0, 20)) + record("15", "0100"),
         "tls: unexpected message", "1503010002020a"},
        {"ChangeCipherSpec before the keys", record("16", kGoodHello) + record("14", "01"), "tls: unexpected message",
         "1503030002020a"},
        {"application data before the handshake ends", record("16", kGoodHello) + record("17", "00"),
         "tls: unexpected message", "1503030002020a"},
        {"HelloRequest during the handshake is ignored", record("16", "00000000" + kGoodHello + kEmptyCertificate),
         "tls: server sent no certificate", "1503030002022a"},
        {"warning alert is ignored", record("15", "015a") + record("16", kGoodHello + kEmptyCertificate),
         "tls: server sent no certificate", "1503030002022a"},
        {"fatal alert", record("15", "0246"), "remote error: tls: protocol version not supported", ""},
        {"close_notify during the handshake", record("15", "0100"), "EOF", ""},
        {"message over the bound", record("16", "0b 040001"), "tls: handshake message too long", "15030100020232"},
        {"HTTP answer", "485454502f312e3020343030", "http: server gave HTTP response to HTTPS client", ""},
        {"not a handshake", "5353482d322e30", "tls: first record does not look like a TLS handshake", ""},
        {"SSL 2 style first bytes", "8046010301", "tls: first record does not look like a TLS handshake", ""},
        // CertificateStatus may follow Certificate only when status_request was
        // answered; a key exchange on an explicit curve (type 1) ends each row.
        {"certificate status answered",
         record("16",
                hello("0303", "c02b", "0005 0000") + certificate + message("16", "01 000002 3000") + explicitCurve),
         "tls: server chose a curve we did not offer", "1503030002022f"},
        {"certificate status left out", record("16", hello("0303", "c02b", "0005 0000") + certificate + explicitCurve),
         "tls: server chose a curve we did not offer", "1503030002022f"},
        {"certificate status not asked for",
         record("16", hello("0303", "c02b") + certificate + message("16", "01 000002 3000")), "tls: unexpected message",
         "1503030002020a"},
        {"end before anything", "", "EOF", "", true},
        {"end inside a record", record("16", kGoodHello).substr(0, 20), "unexpected EOF", "", true},
    };
    for (const Case& c : cases) {
        // The "end before anything" row has size 0, so its split loop never runs.
        const size_t size = unhex(c.server).size();
        // Feeding the whole input first, then 1 byte per step, only ever matters for the
        // end-of-input rows.
        const Outcome whole = run(c, size, 1);
        EXPECT_EQ(whole.failure, c.failure) << c.name;
        EXPECT_EQ(whole.sent, hex(unhex(c.sent))) << c.name;
        EXPECT_EQ(whole.event, c.failure.empty() ? Event::needMore : Event::failed) << c.name;
        // Each split feeds `first` bytes and then all the rest, since a step of size is never less
        // than what remains.
        for (size_t first = 0; first < size; ++first) {
            const Outcome split = run(c, first, size);
            EXPECT_EQ(split.failure, whole.failure) << c.name << " split at " << first;
            EXPECT_EQ(split.sent, whole.sent) << c.name << " split at " << first;
        }
        // The byte-at-a-time run checks only the failure text, not the output or the event.
        const Outcome bytewise = run(c, 1, 1);
        EXPECT_EQ(bytewise.failure, whole.failure) << c.name << " a byte at a time";
    }
}

// The chain and the server name go to the verifier the engine is given, and
// its verdict stands: a refusal fails the handshake with the verifier's text
// and reaches the server as bad_certificate.
TEST(ClientEngine, AsksTheVerifierItIsGiven) {
    // Records each call as the name and chain length, to prove the verifier is called and with
    // what.
    std::vector<std::string> asked;
    ClientEngine engine("example.com", {"http/1.1"},
                        [&asked](const std::vector<X509Ptr>& chain, std::string_view serverName) -> Result<void> {
                            asked.push_back(std::string(serverName) + " with " + std::to_string(chain.size()));
                            return failure("refused by the test's verifier");
                        });
    (void)engine.takeOutput();
    // No key exchange follows the Certificate, so the failed event comes from the verifier's
    // answer and not from later input.
    engine.feed(unhex(record("16", hello("0303", "c02b") + trustedCertificate())));
    EXPECT_EQ(engine.next(), Event::failed);
    EXPECT_EQ(engine.error().text, "refused by the test's verifier");
    EXPECT_EQ(hex(engine.takeOutput()), "1503030002022a");
    // Exactly one call: the name given to the engine, and a chain of the one certificate sent.
    EXPECT_EQ(asked, std::vector<std::string>{"example.com with 1"});
}

// What the engine makes of a chain for `serverName`: its failure, or empty
// when it goes on to wait for the key exchange.
std::string chainVerdict(const std::vector<std::vector<uint8_t>>& chain, const std::string& serverName) {
    ClientEngine engine(serverName, {"http/1.1"}, verifyServerChain);
    (void)engine.takeOutput();
    engine.feed(unhex(record("16", hello("0303", "c02b") + certificateMessage(chain))));
    const Event e = engine.next();
    if (e == Event::failed) return engine.error().text;
    // Any other event becomes text, so a mismatch shows in the EXPECT_EQ message.
    return e == Event::needMore ? "" : "an unexpected event";
}

// Certificates that handshakes share are parsed once, but each handshake
// verifies its own chain with its own name: after a good chain, one that
// shares its intermediate, or its leaf's very bytes, is still refused.
TEST(ClientEngine, EachHandshakeVerifiesItsOwnChain) {
    // The intermediate is sent in every chain, so it is shared between the good handshake and each
    // bad one.
    const pki::Issued intermediate = pki::issueAuthority("Shared Intermediate", &pki::testRoot().authority);
    const std::vector<uint8_t> shared = pki::der(intermediate.certificate.get());
    const pki::CertificateFields fields{.commonName = "example.com", .dnsNames = {"example.com"}};
    const std::vector<uint8_t> good = pki::der(pki::issue(fields, &intermediate).certificate.get());
    pki::CertificateFields expiredFields = fields;
    // Both ends of the validity window lie in the past, so the leaf has expired.
    expiredFields.validFromDays = -30;
    expiredFields.validToDays = -1;
    // A DER certificate ends with its signature, so flipping the last bit spoils the signature
    // while the leaf still parses.
    std::vector<uint8_t> forged = good;
    forged.back() ^= 1;
    const struct {
        const char* name;
        std::vector<uint8_t> leaf;
        std::string serverName;
        std::string failure;
    } cases[] = {
        {"a bad signature", forged, "example.com", "x509: certificate signed by unknown authority"},
        {"an expired leaf", pki::der(pki::issue(expiredFields, &intermediate).certificate.get()), "example.com",
         "x509: certificate has expired or is not yet valid"},
        {"the same leaf for another name", good, "other.example",
         "x509: certificate is valid for example.com, not other.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The good chain is checked first in every iteration, so a later refusal shows that no
        // verdict is carried over from it.
        EXPECT_EQ(chainVerdict({good, shared}, "example.com"), "");
        EXPECT_EQ(chainVerdict({c.leaf, shared}, c.serverName), c.failure);
    }
}

// Application data goes out only over a finished handshake: before it, it
// would leave in the clear, and after a failure the connection is gone.
TEST(ClientEngine, SendRefusesDataOutsideAnEstablishedConnection) {
    const std::vector<uint8_t> request = tls_test::bytesOf("GET / HTTP/1.1\r\n\r\n");
    const std::span<const uint8_t> data[] = {request};
    ClientEngine engine("example.com", {"http/1.1"}, verifyServerChain);
    (void)engine.takeOutput();
    // Called before any server byte arrives, so the handshake has not begun to finish.
    const Result<void> early = engine.send(data);
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error().text, "tls: application data before the handshake is done");
    // The refusal is internal, and nothing is queued to send.
    EXPECT_EQ(early.error().kind, ErrorKind::internal);
    EXPECT_FALSE(engine.hasOutput());

    // A fatal alert from the server. After it, send returns the connection's stored error, not the
    // handshake-ordering one.
    engine.feed(unhex(record("15", "0228")));
    EXPECT_EQ(engine.next(), Event::failed);
    const Result<void> late = engine.send(data);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().text, "remote error: tls: handshake failure");
    EXPECT_FALSE(engine.hasOutput());
}

// A fault of our own, here in the verifier, is no fault of the server's
// certificate: it goes to the server as internal_error.
TEST(ClientEngine, OwnFaultGoesOutAsInternalError) {
    ClientEngine engine("example.com", {"http/1.1"}, [](const std::vector<X509Ptr>&, std::string_view) -> Result<void> {
        return internalFailure("tls: X509_STORE_CTX_init failed");
    });
    (void)engine.takeOutput();
    engine.feed(unhex(record("16", hello("0303", "c02b") + trustedCertificate())));
    EXPECT_EQ(engine.next(), Event::failed);
    EXPECT_EQ(engine.error().text, "tls: X509_STORE_CTX_init failed");
    EXPECT_EQ(engine.error().kind, ErrorKind::internal);
    // An alert at 0303 like a refusal, but with description 0x50 in place of the verifier's 0x2a.
    EXPECT_EQ(hex(engine.takeOutput()), "15030300020250");
}

TEST(ClientEngine, ClientHelloGoesOutInARecordOfVersion0301) {
    ClientEngine engine("example.com", {"http/1.1"}, verifyServerChain);
    const std::vector<uint8_t> out = engine.takeOutput();
    // At least a 5-byte record header, a 4-byte handshake header and one body byte.
    ASSERT_GT(out.size(), 9u);
    EXPECT_EQ(hex(std::span(out).first(3)), "160301");
    // The 2-byte big-endian record length equals all bytes after the header, so the first output
    // is exactly one record.
    EXPECT_EQ(size_t(out[3]) << 8 | out[4], out.size() - 5);
    EXPECT_EQ(out[5], 0x01);  // ClientHello
    // With the hello out, the engine waits for the server.
    EXPECT_EQ(engine.next(), Event::needMore);
}

}  // namespace
}  // namespace tls
