// The TLS client against `openssl s_server`, started by the test on fixed
// loopback ports in a network namespace of its own (see
// tests/CMakeLists.txt), with certificates from the test root: each
// version, each suite this OpenSSL still has, each group, ALPN and NPN,
// a client certificate request, data both ways, renegotiation, and the
// servers that must be refused.
#include "tls/tls_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../client/peer_process.h"
#include "net/tcp_stream.h"
#include "test_pki.h"

namespace tls {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Completions yield an error_code in a tuple instead of throwing, so a failed connect becomes a
// Result failure.
constexpr auto awaitTuple = asio::experimental::as_tuple(asio::use_awaitable);
const std::vector<std::string> kHttp11{"http/1.1"};
const std::vector<std::string> kBoth{"h2", "http/1.1"};
// An HTTP/1.0 GET. With -www, s_server answers it with a status page naming the protocol and
// cipher, which the rows search.
const std::string kGetPage = "GET / HTTP/1.0\r\n\r\n";

// Indexes the files pemFiles builds, so its order must match theirs: rsa 0, ecdsa 1, untrusted 2.
enum class Cert { rsa, ecdsa, untrusted };

const pki::PemFiles& pemFiles(Cert which) {
    // Built on first use and kept for the run. It holds two localhost leaves from the test root,
    // RSA 2048 and P-256, and an RSA leaf issued by a separate Stranger Root that the client is
    // expected to reject.
    static const std::vector<pki::PemFiles> files = [] {
        const pki::Issued& root = pki::testRoot().authority;
        const pki::Issued stranger = pki::issueAuthority("Stranger Root");
        pki::CertificateFields local{
            .commonName = "localhost", .dnsNames = {"localhost"}, .keyType = pki::KeyType::rsa2048};
        pki::CertificateFields ecdsa = local;
        ecdsa.keyType = pki::KeyType::p256;
        return std::vector{pki::writePem("rsa", pki::issue(local, &root)),
                           pki::writePem("ecdsa", pki::issue(ecdsa, &root)),
                           pki::writePem("untrusted", pki::issue(local, &stranger))};
    }();
    return files[size_t(which)];
}

// Single quotes make each argument one word for sh -c.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// s_server on 127.0.0.1:port with `args`; its output goes to a log, and
// its standard input is a pipe the test writes commands to.
class SServer {
public:
    // Members start in declaration order, so port_ and dir_ are set before openInput builds the
    // fifo path. The fifo then exists before peer_ starts the shell that redirects from it.
    SServer(uint16_t port, Cert cert, const std::vector<std::string>& args)
        : port_(port),
          dir_(pki::testRoot().directory.path()),
          input_(openInput()),
          peer_({"sh", "-c", command(pemFiles(cert), args)}) {}
    ~SServer() { ::close(input_); }

    // Returns an error text, or nothing once s_server accepts on the port.
    std::optional<std::string> waitListening() { return peer_.waitListening("127.0.0.1", port_); }
    // Bytes written to the fifo reach s_server as standard input, where it reads commands.
    void type(const std::string& line) { ASSERT_EQ(::write(input_, line.data(), line.size()), ssize_t(line.size())); }
    // Waits (a bounded while) for a line of the log holding `needle`.
    bool logged(const std::string& needle) const {
        // Up to 500 tries 10 ms apart, about five seconds. The whole log is reread each time,
        // since s_server keeps appending to it.
        for (int tries = 0; tries < 500; ++tries) {
            std::ifstream in(path("log"));
            std::stringstream text;
            text << in.rdbuf();
            if (text.str().find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    std::string path(const std::string& what) const {
        // s_server-<port>.in and .log go in the test root's directory, so each server's files stay
        // apart.
        return (dir_ / ("s_server-" + std::to_string(port_) + "." + what)).string();
    }
    // Opened for reading and writing, so that neither end waits for the other.
    int openInput() const {
        ::mkfifo(path("in").c_str(), 0600);
        // O_CLOEXEC keeps this descriptor from being inherited across exec.
        return ::open(path("in").c_str(), O_RDWR | O_CLOEXEC);
    }
    std::string command(const pki::PemFiles& files, const std::vector<std::string>& args) const {
        // exec makes the shell become s_server; stdin comes from the fifo, and stdout and stderr
        // go to the log.
        std::string line = "exec openssl s_server -accept 127.0.0.1:" + std::to_string(port_) + " -cert " +
                           quoted(files.chain) + " -key " + quoted(files.key);
        for (const std::string& a : args) line += " " + quoted(a);
        return line + " <" + quoted(path("in")) + " >" + quoted(path("log")) + " 2>&1";
    }

    uint16_t port_;
    std::filesystem::path dir_;
    int input_;
    client::Peer peer_;
};

uint16_t nextPort() {
    static uint16_t port = 4430;
    // Pre-increment, so the first port is 4431; every server in the run gets a port of its own.
    return ++port;
}

template <class T>
T run(asio::io_context& io, std::function<asio::awaitable<T>()> task) {
    std::future<T> outcome = asio::co_spawn(io, task(), asio::use_future);
    io.restart();
    io.run();
    return outcome.get();
}

asio::awaitable<Result<std::unique_ptr<TlsStream>>> connectTo(uint16_t port, std::vector<std::string> protocols,
                                                              std::chrono::steady_clock::duration limit = 10s) {
    tcp::socket socket(co_await asio::this_coro::executor);
    const auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, awaitTuple);
    if (ec) co_return failure("connect: " + ec.message());
    auto tcp = std::make_unique<net::TcpStream>(std::move(socket), "127.0.0.1:" + std::to_string(port));
    // The name "localhost" must match the leaves' DNS name; limit bounds the handshake.
    co_return co_await connectTls(std::move(tcp), "localhost", std::move(protocols), limit);
}

// Writes `request`, then reads until `wanted` bytes or the end came.
asio::awaitable<Result<std::string>> exchange(TlsStream& tls, std::string request, size_t wanted = SIZE_MAX) {
    const std::array<asio::const_buffer, 1> out{asio::buffer(request)};
    const Result<void> wrote = co_await tls.write(out);
    if (!wrote) co_return wrote.error();
    std::string got;
    char buffer[4096];
    while (got.size() < wanted) {
        const Result<size_t> n = co_await tls.readSome(buffer);
        if (!n) co_return n.error();
        // A read of zero bytes is the end of the stream, so the default SIZE_MAX reads until the
        // server closes.
        if (*n == 0) break;
        got.append(buffer, *n);
    }
    co_return got;
}

struct Session {
    std::string failure;  // empty when it worked
    std::string protocol;
    std::string received;
};

Session session(uint16_t port, std::vector<std::string> protocols, std::string request, size_t wanted = SIZE_MAX) {
    asio::io_context io;
    return run<Session>(io, [&]() -> asio::awaitable<Session> {
        // A fresh io_context per session; the lambda takes its arguments by reference while run
        // waits for it.
        Result<std::unique_ptr<TlsStream>> tls = co_await connectTo(port, protocols);
        if (!tls) co_return Session{tls.error().text};
        Result<std::string> got = co_await exchange(**tls, request, wanted);
        // The negotiated protocol is kept even when the exchange fails.
        if (!got) co_return Session{got.error().text, (*tls)->protocol()};
        co_return Session{"", (*tls)->protocol(), *got};
    });
}

// One s_server setup and its expected outcome. protocols is what the client offers, and protocol
// what it must end up with, empty for none.
struct Row {
    const char* name;
    Cert cert;
    std::vector<std::string> args;
    std::string page;  // what the status page must show, or the failure
    std::string protocol = "";
    std::vector<std::string> protocols = kHttp11;
    std::string logged = "";  // what s_server must have written
};

void expectRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        const uint16_t port = nextPort();
        std::vector<std::string> args = row.args;
        // Every row runs with -www, so rows list only their own flags.
        args.push_back("-www");
        SServer server(port, row.cert, args);
        // FAIL returns from expectRows, so rows after a server that never listened are skipped.
        if (const auto error = server.waitListening()) FAIL() << *error;
        const Session s = session(port, row.protocols, kGetPage);
        // With no failure, the expected text need only appear in the page; a failure must match it
        // exactly.
        if (s.failure.empty()) {
            EXPECT_NE(s.received.find(row.page), std::string::npos) << row.name << ": " << s.received;
        } else {
            EXPECT_EQ(s.failure, row.page) << row.name;
        }
        EXPECT_EQ(s.protocol, row.protocol) << row.name;
        if (!row.logged.empty()) {
            EXPECT_TRUE(server.logged(row.logged)) << row.name;
        }
    }
}

// Restricts s_server to one suite. @SECLEVEL=0 lowers OpenSSL's security level so that older
// suites and TLS 1.0 and 1.1 are not filtered out. suiteRow("AES128-SHA", Cert::rsa) expects the
// page to contain "Protocol  : TLSv1.2\n    Cipher    : AES128-SHA\n".
Row suiteRow(const char* suite, Cert cert, const char* flag = "-tls1_2", const char* shown = "TLSv1.2") {
    // clang-format off
    return {suite, cert, {flag, "-cipher", std::string(suite) + ":@SECLEVEL=0"},
            std::string("Protocol  : ") + shown + "\n    Cipher    : " + suite + "\n"};
    // clang-format on
}

// This OpenSSL is built without the 3DES suites, so those two are left out.
TEST(OpenSslServer, EachSuite) {
    // ECDSA suites need the P-256 leaf; ECDHE-RSA and plain RSA key-exchange suites need the RSA
    // one.
    expectRows({
        suiteRow("ECDHE-RSA-AES128-GCM-SHA256", Cert::rsa),
        suiteRow("ECDHE-RSA-AES256-GCM-SHA384", Cert::rsa),
        suiteRow("ECDHE-ECDSA-AES128-GCM-SHA256", Cert::ecdsa),
        suiteRow("ECDHE-ECDSA-AES256-GCM-SHA384", Cert::ecdsa),
        suiteRow("ECDHE-RSA-CHACHA20-POLY1305", Cert::rsa),
        suiteRow("ECDHE-ECDSA-CHACHA20-POLY1305", Cert::ecdsa),
        suiteRow("ECDHE-RSA-AES128-SHA", Cert::rsa),
        suiteRow("ECDHE-ECDSA-AES128-SHA", Cert::ecdsa),
        suiteRow("ECDHE-RSA-AES256-SHA", Cert::rsa),
        suiteRow("ECDHE-ECDSA-AES256-SHA", Cert::ecdsa),
        suiteRow("AES128-GCM-SHA256", Cert::rsa),
        suiteRow("AES256-GCM-SHA384", Cert::rsa),
        suiteRow("AES128-SHA", Cert::rsa),
        suiteRow("AES256-SHA", Cert::rsa),
    });
}

TEST(OpenSslServer, EachVersion) {
    // Only CBC suites with SHA-1 appear, as GCM and ChaCha20-Poly1305 need TLS 1.2.
    expectRows({
        suiteRow("ECDHE-RSA-AES128-SHA", Cert::rsa, "-tls1", "TLSv1"),
        suiteRow("ECDHE-ECDSA-AES256-SHA", Cert::ecdsa, "-tls1", "TLSv1"),
        suiteRow("AES128-SHA", Cert::rsa, "-tls1", "TLSv1"),
        suiteRow("ECDHE-RSA-AES256-SHA", Cert::rsa, "-tls1_1", "TLSv1.1"),
        suiteRow("ECDHE-ECDSA-AES128-SHA", Cert::ecdsa, "-tls1_1", "TLSv1.1"),
        suiteRow("AES256-SHA", Cert::rsa, "-tls1_1", "TLSv1.1"),
    });
}

TEST(OpenSslServer, EachGroup) {
    // -groups leaves s_server one group per row, so the handshake must use it. The page line,
    // listing what the client offered, is the same for every row.
    std::vector<Row> rows;
    // clang-format off
    for (const char* group : {"X25519", "P-256", "P-384", "P-521"})
        rows.push_back({group, Cert::ecdsa, {"-tls1_2", "-groups", group},
                        "Supported groups: x25519:secp256r1:secp384r1:secp521r1\n"});
    // clang-format on
    expectRows(rows);
}

// protocol must be empty when nothing is negotiated. kBoth offers h2 before http/1.1, and with NPN
// and nothing shared the handshake still succeeds with no protocol.
TEST(OpenSslServer, ProtocolNegotiation) {
    // clang-format off
    expectRows({
        {"no ALPN or NPN", Cert::rsa, {"-tls1_2"}, "HTTP/1.0 200 ok", ""},
        {"ALPN", Cert::rsa, {"-tls1_2", "-alpn", "http/1.1"}, "HTTP/1.0 200 ok", "http/1.1"},
        {"ALPN h2 offered", Cert::rsa, {"-tls1_2", "-alpn", "h2,http/1.1"}, "HTTP/1.0 200 ok", "h2", kBoth},
        {"NPN", Cert::rsa, {"-tls1_2", "-nextprotoneg", "http/1.1"}, "HTTP/1.0 200 ok", "http/1.1"},
        // The server's order decides, not ours.
        {"NPN server order", Cert::rsa, {"-tls1_2", "-nextprotoneg", "http/1.1,h2"}, "HTTP/1.0 200 ok", "http/1.1",
         kBoth},
        {"NPN nothing shared", Cert::rsa, {"-tls1_2", "-nextprotoneg", "spdy/3"}, "HTTP/1.0 200 ok", ""},
    });
    // clang-format on
}

// -verify asks for a client certificate but goes on without one; -Verify requires it, and that row
// expects the server's handshake_failure alert. The TLS 1.0 row widens the suites with
// DEFAULT:@SECLEVEL=0, as suiteRow does.
TEST(OpenSslServer, ClientCertificateRequests) {
    // clang-format off
    expectRows({
        {"asked for", Cert::rsa, {"-tls1_2", "-verify", "1"}, "HTTP/1.0 200 ok"},
        {"asked for under TLS 1.0", Cert::rsa, {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0", "-verify", "1"},
         "HTTP/1.0 200 ok"},
        {"required", Cert::rsa, {"-tls1_2", "-Verify", "1"}, "remote error: tls: handshake failure"},
    });
    // clang-format on
}

// A TLS 1.3-only server answers with protocol_version. For the untrusted root, the client refuses
// the chain and s_server must log the bad_certificate alert the client sent.
TEST(OpenSslServer, RefusedServers) {
    // clang-format off
    expectRows({
        {"TLS 1.3 only", Cert::rsa, {"-tls1_3"}, "remote error: tls: protocol version not supported"},
        {"untrusted root", Cert::untrusted, {"-tls1_2"}, "x509: certificate signed by unknown authority", "", kHttp11,
         "alert bad certificate"},
    });
    // clang-format on
}

// Lines of -rev's echo come back reversed; three records' worth each way,
// under every version (TLS 1.0 chains its CBC IVs, 1.1 and 1.2 send them).
TEST(OpenSslServer, DataBothWays) {
    std::string lines, reversed;
    // Five lines, 'a' to 'e', each 9000 characters cycling through seven letters from its own.
    // That makes 5 × 9001 = 45005 bytes, which takes three records of at most 16384 bytes.
    for (char c = 'a'; c < 'f'; ++c) {
        std::string line;
        for (int i = 0; i < 9000; ++i) line += char(c + i % 7);
        lines += line + "\n";
        reversed += std::string(line.rbegin(), line.rend()) + "\n";
    }
    for (const char* version : {"-tls1", "-tls1_1", "-tls1_2"}) {
        const uint16_t port = nextPort();
        SServer server(port, Cert::rsa, {version, "-cipher", "ECDHE-RSA-AES128-SHA:@SECLEVEL=0", "-rev"});
        if (const auto error = server.waitListening()) FAIL() << *error;
        // The reply is as long as the request, so reading stops at lines.size() bytes instead of
        // waiting for the server to close.
        const Session s = session(port, kHttp11, lines, lines.size());
        EXPECT_EQ(s.failure, "") << version;
        // EXPECT_TRUE on == so that a mismatch prints sizes instead of two 45 KB strings.
        EXPECT_TRUE(s.received == reversed) << version << ": " << s.received.size() << " bytes";
    }
}

TEST(OpenSslServer, RenegotiationIsRefused) {
    const uint16_t port = nextPort();
    SServer server(port, Cert::rsa, {"-tls1_2"});
    if (const auto error = server.waitListening()) FAIL() << *error;
    asio::io_context io;
    const std::string failure = run<std::string>(io, [&]() -> asio::awaitable<std::string> {
        Result<std::unique_ptr<TlsStream>> tls = co_await connectTo(port, kHttp11);
        if (!tls) co_return "handshake: " + tls.error().text;
        server.type("r\n");  // s_server asks to renegotiate
        char buffer[64];
        // The read meets the server's renegotiation request and must fail with the local
        // no_renegotiation error, whose alert s_server logs.
        const Result<size_t> n = co_await (*tls)->readSome(buffer);
        co_return n ? "read " + std::to_string(*n) + " bytes" : n.error().text;
    });
    EXPECT_EQ(failure, "local error: tls: no renegotiation");
    EXPECT_TRUE(server.logged("no renegotiation"));
}

// What a server sends unasked makes the stream readable before a read
// takes it in.
TEST(OpenSslServer, UnaskedDataIsReadable) {
    const uint16_t port = nextPort();
    SServer server(port, Cert::rsa, {"-tls1_2"});
    if (const auto error = server.waitListening()) FAIL() << *error;
    asio::io_context io;
    const std::string outcome = run<std::string>(io, [&]() -> asio::awaitable<std::string> {
        Result<std::unique_ptr<TlsStream>> tls = co_await connectTo(port, kHttp11);
        if (!tls) co_return "handshake: " + tls.error().text;
        // Nothing has come since the handshake, so before is false; once waitReadable returns
        // after "unasked\n", after must be true.
        const bool before = (*tls)->readable();
        server.type("unasked\n");
        co_await (*tls)->waitReadable();
        const bool after = (*tls)->readable();
        // An empty request, then up to 8 bytes. "unasked\n" is exactly 8, so the expected outcome
        // is "01unasked\n".
        const Result<std::string> got = co_await exchange(**tls, "", 8);
        co_return std::to_string(before) + std::to_string(after) + (got ? *got : got.error().text);
    });
    EXPECT_EQ(outcome, "01unasked\n");
}

// Decrypted bytes that a read left behind make the stream readable with no
// more from the server, which sends nothing after its echo.
TEST(OpenSslServer, BufferedBytesAreReadableAtOnce) {
    const uint16_t port = nextPort();
    SServer server(port, Cert::rsa, {"-tls1_2", "-rev"});
    if (const auto error = server.waitListening()) FAIL() << *error;
    asio::io_context io;
    std::unique_ptr<TlsStream> tls =
        run<std::unique_ptr<TlsStream>>(io, [&]() -> asio::awaitable<std::unique_ptr<TlsStream>> {
            Result<std::unique_ptr<TlsStream>> made = co_await connectTo(port, kHttp11);
            if (!made) co_return nullptr;
            // -rev echoes "cba\n"; taking only 'c' leaves "ba\n" decrypted and unread.
            const std::string line = "abc\n";
            const std::array<asio::const_buffer, 1> out{asio::buffer(line)};
            const Result<void> wrote = co_await (*made)->write(out);
            char first = 0;
            const Result<size_t> n = co_await (*made)->readSome({&first, 1});
            // clang-format off
            co_return wrote && n && first == 'c' ? std::move(*made) : nullptr;
            // clang-format on
        });
    // Null when the handshake, write or read failed, or when the first byte was not 'c'.
    ASSERT_NE(tls, nullptr);
    bool woke = false, called = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await tls->waitReadable();
            woke = true;
        },
        asio::detached);
    tls->onReadable([&] { called = true; });
    io.restart();
    // poll runs only handlers already ready and never waits. So the waiting coroutine and the
    // onReadable callback must both fire from the buffered bytes alone.
    io.poll();
    EXPECT_TRUE(woke);
    EXPECT_TRUE(called);
    // cancel, then run lets whatever is still pending in io finish before tls and io go away.
    tls->cancel();
    io.run();
}

// A server that takes the connection and never answers: the timer wins,
// whatever its length.
TEST(TlsHandshake, TimesOut) {
    asio::io_context io;
    // Port 0 picks a free port. The accepted socket is never read or written, so the handshake
    // gets no answer.
    tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket accepted(io);
    silent.async_accept(accepted, [](std::error_code) {});
    const std::string failure = run<std::string>(io, [&]() -> asio::awaitable<std::string> {
        Result<std::unique_ptr<TlsStream>> tls = co_await connectTo(silent.local_endpoint().port(), kHttp11, 50ms);
        co_return tls ? "secured" : tls.error().text;
    });
    EXPECT_EQ(failure, "tls: handshake timed out");
}

}  // namespace
}  // namespace tls
