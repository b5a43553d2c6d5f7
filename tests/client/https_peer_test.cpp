// The upstream client over TLS against real peers started by the test:
// nginx with certificates made here (bodies, gzip, redirects, reuse of a
// secured connection, each TLS version, refused chains and names) and
// tinyproxy's CONNECT tunnel; and the scripted server of tests/tls for what
// no real peer does on demand. It runs in a network namespace of its own
// (see tests/CMakeLists.txt): loopback gains upstreamHost there, since a
// loopback name never goes through a proxy, and proxyExit, the address
// tinyproxy leaves from.
#include "client/upstream.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tls/scripted_server.h"
#include "../tls/test_pki.h"
#include "client_thread.h"
#include "peer_logs.h"
#include "peer_process.h"

namespace client {
namespace {

namespace fs = std::filesystem;
namespace pki = tls::pki;

const std::string upstreamHost = "10.200.0.1";
const std::string proxyExit = "10.200.0.2";
constexpr uint16_t tinyproxyPort = 8888;

// One nginx server block: its port, what it speaks and which certificate
// it shows.
struct Site {
    uint16_t port;
    std::string protocols;  // nginx's ssl_protocols
    std::string certificate;
};

constexpr uint16_t mainPort = 8443;
// clang-format off
const std::vector<Site> sites = {
    {mainPort, "TLSv1.2 TLSv1.3", "trusted"},
    {8444, "TLSv1.1", "trusted"},
    {8445, "TLSv1", "trusted-ecdsa"},
    {8446, "TLSv1.2", "untrusted"},
    {8447, "TLSv1.2", "other-name"},
    {8448, "TLSv1.3", "trusted"},  // only above what we offer
};
// clang-format on

std::string url(uint16_t port, const std::string& path, const std::string& host = "localhost") {
    return "https://" + host + ":" + std::to_string(port) + path;
}

// The certificates the sites show, by name, as PEM files.
std::map<std::string, pki::PemFiles> writeCertificates() {
    const pki::Issued& root = pki::testRoot().authority;
    const pki::Issued stranger = pki::issueAuthority("Untrusted Root");
    const pki::CertificateFields local{.commonName = "localhost",
                                       .dnsNames = {"localhost"},
                                       .ipAddresses = {"127.0.0.1", upstreamHost},
                                       .keyType = pki::KeyType::rsa2048};
    pki::CertificateFields ecdsa = local;
    ecdsa.keyType = pki::KeyType::p256;
    const pki::CertificateFields other{
        .commonName = "other.example", .dnsNames = {"other.example"}, .keyType = pki::KeyType::rsa2048};
    return {{"trusted", pki::writePem("trusted", pki::issue(local, &root))},
            {"trusted-ecdsa", pki::writePem("trusted-ecdsa", pki::issue(ecdsa, &root))},
            {"untrusted", pki::writePem("untrusted", pki::issue(local, &stranger))},
            {"other-name", pki::writePem("other-name", pki::issue(other, &root))}};
}

// One line of nginx's access log, in the order of logFormat.
struct Logged {
    std::string connection, protocol, contentEncoding, remote;
};
constexpr std::string_view logFormat = "$connection|$ssl_protocol|$sent_http_content_encoding|$remote_addr|$request|";

const std::string compressible = [] {
    std::string text;
    for (int i = 0; text.size() < 100000; ++i) text += "line " + std::to_string(i * 7919 % 10007) + " of the text\n";
    return text;
}();

class Peers {
public:
    Peers() {
        fs::create_directories(dir / "www" / "files");
        std::ofstream(dir / "www" / "files" / "text.txt") << compressible;
        std::ofstream(dir / "www" / "files" / "data.bin") << std::string(70000, '\x01');
        std::ofstream(dir / "nginx.conf") << nginxConfig();
        std::ofstream(dir / "tinyproxy.conf")
            << "Port " << tinyproxyPort << "\nListen 127.0.0.1\nBind " << proxyExit
            << "\nAllow 127.0.0.1\nLogLevel Info\nLogFile \"" << (dir / "tinyproxy.log").string() << "\"\nPidFile \""
            << (dir / "tinyproxy.pid").string() << "\"\n";
        startError = start();
    }
    ~Peers() {
        running_.clear();
        fs::remove_all(dir);
    }

    // nginx's log line of the request for `path`.
    Logged logged(const std::string& path) const {
        const std::vector<std::string> f = loggedFields(dir / "access.log", "|GET " + path + " HTTP/1.1|", 4);
        return {f[0], f[1], f[2], f[3]};
    }

    const fs::path dir = fs::temp_directory_path() / ("https_peer." + std::to_string(getpid()));
    const std::map<std::string, pki::PemFiles> certificates = writeCertificates();
    std::optional<std::string> startError;

private:
    std::optional<std::string> start() {
        if (std::getenv("IN_NETNS") == nullptr)
            return "run this test through scripts/in-netns: it adds addresses to loopback";
        for (const std::string& address : {upstreamHost, proxyExit}) {
            const std::string command = "ip addr replace " + address + "/32 dev lo";
            const int status = std::system(command.c_str());
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "\"" + command + "\" failed";
        }
        running_.push_back(
            std::make_unique<Peer>(std::vector<std::string>{"nginx", "-c", (dir / "nginx.conf").string()}));
        if (auto error = running_.back()->waitListening(upstreamHost, mainPort)) return error;
        running_.push_back(std::make_unique<Peer>(
            std::vector<std::string>{"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()}));
        return running_.back()->waitListening("127.0.0.1", tinyproxyPort);
    }

    std::string nginxConfig() const {
        const std::string d = dir.string();
        std::string servers;
        for (const Site& site : sites) {
            const pki::PemFiles& files = certificates.at(site.certificate);
            const std::string port = std::to_string(site.port);
            // clang-format off
            servers += "  server {\n"
                       "    listen 127.0.0.1:" + port + " ssl;\n"
                       "    listen " + upstreamHost + ":" + port + " ssl;\n"
                       "    ssl_certificate " + files.chain.string() + ";\n"
                       "    ssl_certificate_key " + files.key.string() + ";\n"
                       "    ssl_protocols " + site.protocols + ";\n"
                       // OpenSSL 3 allows TLS 1.0 and 1.1 only at security level 0.
                       "    ssl_ciphers DEFAULT:@SECLEVEL=0;\n"
                       "    root " + d + "/www;\n"
                       "    location = /hop/a { return 302 /hop/b; }\n"
                       "    location = /hop/b { return 301 c; }\n"
                       "    location = /hop/c { return 200 \"landed\"; }\n"
                       "    location /echo/ { return 200 $request_uri; }\n"
                       "  }\n";
            // clang-format on
        }
        return nginxHttpHead(d, logFormat) +
               "  types { application/octet-stream bin; }\n  default_type text/plain;\n"
               "  absolute_redirect off;\n"
               "  gzip on;\n  gzip_types text/plain;\n  gzip_min_length 0;\n" +
               servers + "}\n";
    }

    std::vector<std::unique_ptr<Peer>> running_;
};

// The peers, started at first use and ended at exit.
Peers& peers() {
    static Peers started;
    return started;
}

// A client of its own, with no proxy but `httpsProxy`, on a thread of its
// own that stops before the client goes.
struct Session {
    explicit Session(std::string httpsProxy = "")
        : client({.getenv = [httpsProxy](const char* name) {
              return std::string_view(name) == "HTTPS_PROXY" ? httpsProxy : std::string();
          }}) {}
    ~Session() { thread.stop(); }

    std::string fetch(const std::string& url) { return thread.fetch(client, url); }

    ClientThread thread;
    Client client;
};

// Bodies with and without gzip, then a redirect chain: one secured
// connection, so one handshake, carries all of them.
TEST(HttpsPeer, BodiesAndRedirectsShareOneConnection) {
    ASSERT_FALSE(peers().startError) << *peers().startError;
    Session session;
    EXPECT_TRUE(session.fetch(url(mainPort, "/files/text.txt")) == "200 " + compressible);
    EXPECT_EQ(session.fetch(url(mainPort, "/files/data.bin")), "200 " + std::string(70000, '\x01'));
    EXPECT_EQ(session.fetch(url(mainPort, "/hop/a")), "200 landed");
    const Logged text = peers().logged("/files/text.txt");
    EXPECT_EQ(text.contentEncoding, "gzip");
    EXPECT_EQ(text.protocol, "TLSv1.2");
    EXPECT_EQ(peers().logged("/files/data.bin").contentEncoding, "-");
    for (const std::string path : {"/files/data.bin", "/hop/a", "/hop/b", "/hop/c"})
        EXPECT_EQ(peers().logged(path).connection, text.connection) << path;
    EXPECT_EQ(session.client.transport().pool().idleCount(), 1u);
}

TEST(HttpsPeer, SpeaksEachVersion) {
    ASSERT_FALSE(peers().startError) << *peers().startError;
    const std::vector<std::pair<uint16_t, std::string>> versions = {
        {8445, "TLSv1"}, {8444, "TLSv1.1"}, {mainPort, "TLSv1.2"}};
    for (const auto& [port, protocol] : versions) {
        Session session;
        const std::string path = "/echo/version-" + protocol;
        EXPECT_EQ(session.fetch(url(port, path)), "200 " + path);
        EXPECT_EQ(peers().logged(path).protocol, protocol);
    }
}

TEST(HttpsPeer, RefusedServers) {
    ASSERT_FALSE(peers().startError) << *peers().startError;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {url(8446, "/x"), "x509: certificate signed by unknown authority"},
        {url(8447, "/x"), "x509: certificate is valid for other.example, not localhost"},
        {url(8448, "/x"), "remote error: tls: protocol version not supported"},
    };
    for (const auto& [target, cause] : cases) {
        Session session;
        EXPECT_EQ(session.fetch(target), "failed: Get " + target + ": " + cause);
        EXPECT_EQ(session.client.transport().pool().idleCount(), 0u) << target;
    }
}

TEST(HttpsPeer, ThroughTheProxysTunnel) {
    ASSERT_FALSE(peers().startError) << *peers().startError;
    Session session("http://127.0.0.1:" + std::to_string(tinyproxyPort));
    const std::string path = "/echo/tunnel";
    EXPECT_EQ(session.fetch(url(mainPort, path, upstreamHost)), "200 " + path);
    EXPECT_EQ(peers().logged(path).remote, proxyExit);
    const std::string connect = "CONNECT " + upstreamHost + ":" + std::to_string(mainPort);
    EXPECT_EQ(linesWith(peers().dir / "tinyproxy.log", connect).size(), 1u);
}

// Servers that break the protocol, end to end: the failure reaches the
// request with its URL.
TEST(HttpsPeer, ScriptedServers) {
    ASSERT_FALSE(peers().startError) << *peers().startError;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"none", ""},
        {"ssl3_version", "tls: server selected unsupported protocol version 300"},
        // Silent after the ClientHello: the handshake's 10-second timer ends it.
        {"never_finish", "tls: handshake timed out"},
        {"hello_request_after_handshake", "local error: tls: no renegotiation"},
    };
    const uint16_t port = 9501;
    tls::ScriptedServer server(port, peers().certificates.at("trusted"));
    const std::optional<std::string> notListening = server.waitListening();
    ASSERT_FALSE(notListening) << *notListening;
    for (const auto& [fault, cause] : cases) {
        const Result<tls::ScriptLog> log = server.serve(fault);
        ASSERT_TRUE(log) << log.error().text;
        Session session;
        const std::string target = url(port, "/x");
        EXPECT_EQ(session.fetch(target), cause.empty() ? "200 /x" : "failed: Get " + target + ": " + cause) << fault;
    }
}

// Part of a record that comes while the connection lies idle (here right
// behind the answer) counts as arrival: the connection is closed, and the
// next request goes on a new one. Were it sent on the old one, the server
// would end that connection unanswered rather than leave it waiting.
TEST(HttpsPeer, PartOfARecordClosesAnIdleConnection) {
    ASSERT_FALSE(peers().startError) << *peers().startError;
    const uint16_t port = 9600;
    tls::ScriptedServer server(port, peers().certificates.at("trusted"));
    const std::optional<std::string> notListening = server.waitListening();
    ASSERT_FALSE(notListening) << *notListening;
    const Result<tls::ScriptLog> log = server.serve("partial_record_when_idle");
    ASSERT_TRUE(log) << log.error().text;
    Session session;
    EXPECT_EQ(session.fetch(url(port, "/first")), "200 /first");
    EXPECT_EQ(session.fetch(url(port, "/second")), "200 /second");
    EXPECT_EQ(log->firstRequests(), std::vector<std::string>{"/first"});
}

}  // namespace
}  // namespace client
