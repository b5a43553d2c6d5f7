// The upstream client against real programs from Debian, started by the
// test: nginx as the HTTP/1.1 upstream, tinyproxy as an HTTP proxy and
// microsocks as a SOCKS5 proxy. It runs in a network namespace of its own
// (see tests/CMakeLists.txt) and gives loopback two more addresses there:
// a loopback literal never goes through a proxy, so nginx listens on
// upstreamHost, and the proxies leave from proxyExit, which nginx's access
// log then shows.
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
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_thread.h"
#include "peer_logs.h"
#include "peer_process.h"

namespace client {
namespace {

namespace fs = std::filesystem;

const std::string upstreamHost = "10.200.0.1";
const std::string proxyExit = "10.200.0.2";
constexpr uint16_t nginxPort = 8080;
constexpr uint16_t closedPort = 9;
constexpr uint16_t tinyproxyPort = 8888;
constexpr uint16_t lockedTinyproxyPort = 8889;
constexpr uint16_t microsocksPort = 1080;
constexpr uint16_t lockedMicrosocksPort = 1081;

const std::string upstream = "http://" + upstreamHost + ":" + std::to_string(nginxPort);

// Gives loopback one more address; an error text when it cannot.
std::optional<std::string> addLoopbackAddress(const std::string& address) {
    const std::string command = "ip addr replace " + address + "/32 dev lo";
    const int status = std::system(command.c_str());
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    return "\"" + command + "\" failed (ip is in iproute2, which scripts/setup test installs)";
}

// A file that a peer appends lines to: the first line holding `needle`,
// waited for, since a peer may write it just after its answer went out;
// nothing when no such line came.
std::optional<std::string> lineWith(const fs::path& file, const std::string& needle) {
    for (int tries = 0; tries < 1000; ++tries) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);)
            if (line.find(needle) != std::string::npos) return line;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

bool hasLineWith(const fs::path& file, const std::string& needle) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) return true;
    return false;
}

// One line of nginx's access log, in the order of logFormat.
struct Logged {
    std::string connection, request, status, referer, agent, acceptEncoding, contentEncoding, remote, via;
};

constexpr std::string_view logFormat =
    "$connection|$request|$status|$http_referer|$http_user_agent|$http_accept_encoding|"
    "$sent_http_content_encoding|$remote_addr|$http_via";

Logged parseLogged(const std::string& line) {
    std::vector<std::string> parts;
    std::istringstream in(line);
    for (std::string part; std::getline(in, part, '|');) parts.push_back(part);
    parts.resize(9);
    return {parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6], parts[7], parts[8]};
}

// The files nginx serves: a text of some size that compresses but is not
// all one byte, sent gzip-encoded, and bytes of every value, sent as they are.
const std::map<std::string, std::string>& servedFiles() {
    static const std::map<std::string, std::string> files = [] {
        std::string text, bytes;
        for (int i = 0; text.size() < 200000; ++i)
            text += "line " + std::to_string(i * 7919 % 10007) + " of the file\n";
        for (int i = 0; bytes.size() < 300000; ++i) bytes.push_back(char(i * 7 % 251));
        return std::map<std::string, std::string>{{"text.txt", text}, {"data.bin", bytes}};
    }();
    return files;
}

// The peers, started once for all tests.
class Peers {
public:
    Peers() {
        fs::create_directories(dir / "www" / "files");
        for (const auto& [name, content] : servedFiles())
            std::ofstream(dir / "www" / "files" / name, std::ios::binary) << content;
        std::ofstream(dir / "nginx.conf") << nginxConfig();
        for (auto [port, auth] :
             {std::pair{tinyproxyPort, ""}, std::pair{lockedTinyproxyPort, "BasicAuth user pass\n"}})
            std::ofstream(tinyproxyFile(port, ".conf")) << tinyproxyConfig(port, auth);
    }
    ~Peers() {
        running_.clear();
        fs::remove_all(dir);
    }

    // Starts them all; an error text when one cannot be.
    std::optional<std::string> start() {
        if (std::getenv("IN_NETNS") == nullptr)
            return "run this test through scripts/in-netns: it adds addresses to loopback";
        for (const std::string& address : {upstreamHost, proxyExit})
            if (auto error = addLoopbackAddress(address)) return error;
        if (auto error = launch({"nginx", "-c", (dir / "nginx.conf").string()}, upstreamHost, nginxPort)) return error;
        for (uint16_t port : {tinyproxyPort, lockedTinyproxyPort}) {
            const std::string conf = tinyproxyFile(port, ".conf").string();
            if (auto error = launch({"tinyproxy", "-d", "-c", conf}, "127.0.0.1", port)) return error;
        }
        const std::vector<std::string> socks{"microsocks", "-i", "127.0.0.1", "-b", proxyExit, "-p"};
        if (auto error = launch(with(socks, {std::to_string(microsocksPort)}), "127.0.0.1", microsocksPort))
            return error;
        return launch(with(socks, {std::to_string(lockedMicrosocksPort), "-u", "user", "-P", "pass"}), "127.0.0.1",
                      lockedMicrosocksPort);
    }

    fs::path tinyproxyFile(uint16_t port, const char* suffix) const {
        return dir / ("tinyproxy-" + std::to_string(port) + suffix);
    }

    // nginx's log line of the request with this target. A missing line
    // fails the test: two missing lines would otherwise compare equal.
    Logged logged(const std::string& target) const {
        const fs::path log = dir / "access.log";
        const std::optional<std::string> line = lineWith(log, "|GET " + target + " HTTP/1.1|");
        if (!line) ADD_FAILURE() << "nginx logged no GET " << target << " in " << log;
        return parseLogged(line.value_or(""));
    }

    const fs::path dir = fs::temp_directory_path() / ("upstream_peer." + std::to_string(getpid()));

private:
    static std::vector<std::string> with(std::vector<std::string> argv, const std::vector<std::string>& more) {
        argv.insert(argv.end(), more.begin(), more.end());
        return argv;
    }

    std::optional<std::string> launch(std::vector<std::string> argv, const std::string& host, uint16_t port) {
        running_.push_back(std::make_unique<Peer>(std::move(argv)));
        return running_.back()->waitListening(host, port);
    }

    std::string tinyproxyConfig(uint16_t port, const std::string& auth) const {
        return "Port " + std::to_string(port) + "\nListen 127.0.0.1\nBind " + proxyExit +
               "\nAllow 127.0.0.1\nMaxClients 20\nTimeout 60\nLogLevel Info\nLogFile \"" +
               tinyproxyFile(port, ".log").string() + "\"\nPidFile \"" + tinyproxyFile(port, ".pid").string() + "\"\n" +
               auth;
    }

    std::string nginxConfig() const {
        const std::string d = dir.string();
        // clang-format off
        return nginxHttpHead(d, logFormat) +
               "  types { application/octet-stream bin; }\n"
               "  default_type text/plain;\n"
               "  absolute_redirect off;\n"
               "  gzip on;\n"
               "  gzip_types text/plain;\n"
               "  gzip_min_length 0;\n"
               "  server {\n"
               "    listen " + upstreamHost + ":" + std::to_string(nginxPort) + ";\n"
               "    listen 127.0.0.1:" + std::to_string(nginxPort) + ";\n"
               "    listen [::1]:" + std::to_string(nginxPort) + ";\n"
               "    root " + d + "/www;\n"
               "    location = /hop/a { return 302 /hop/b; }\n"
               "    location = /hop/b { return 301 c; }\n"
               "    location = /hop/c { return 200 \"landed\"; }\n"
               "    location = /hop/home { return 302 http://127.0.0.1:" + std::to_string(nginxPort) + "/echo/home; }\n"
               "    location /echo/ { return 200 $request_uri; }\n"
               "    location /close/ { keepalive_timeout 0; return 200 $request_uri; }\n"
               "    location /brief/ { keepalive_timeout 1s; return 200 $request_uri; }\n"
               "    location = /status { stub_status; }\n"
               "  }\n"
               "}\n";
        // clang-format on
    }

    std::vector<std::unique_ptr<Peer>> running_;
};

Peers* peers = nullptr;
std::optional<std::string> startError;

// Options with these proxy variables and no others.
TransportOptions environment(std::map<std::string, std::string> variables) {
    TransportOptions o;
    o.getenv = [variables = std::move(variables)](const char* name) {
        const auto it = variables.find(name);
        return it == variables.end() ? std::string() : it->second;
    };
    return o;
}

// A client of its own on a thread of its own, which stops before the
// client goes.
struct Session {
    explicit Session(std::map<std::string, std::string> variables = {}) : client(environment(std::move(variables))) {}
    ~Session() { thread.stop(); }

    std::string fetch(const std::string& url) { return thread.fetch(client, url); }

    ClientThread thread;
    Client client;
};

// How many connections nginx holds open, asked over one of the session's
// idle ones until the count is `wanted`: nginx sees a close a little after
// the client makes it.
int openConnections(Session& session, int wanted) {
    const std::string prefix = "200 Active connections: ";
    int open = -1;
    for (int tries = 0; tries < 500 && open != wanted; ++tries) {
        if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string status = session.fetch(upstream + "/status");
        if (!status.starts_with(prefix)) return -1;
        open = std::atoi(status.c_str() + prefix.size());
    }
    return open;
}

class UpstreamPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        peers = new Peers;
        startError = peers->start();
    }
    static void TearDownTestSuite() {
        delete peers;
        peers = nullptr;
    }
    void SetUp() override { ASSERT_FALSE(startError) << *startError; }
};

TEST_F(UpstreamPeer, FollowsRedirectsToTheFinalBody) {
    Session session;
    EXPECT_EQ(session.fetch(upstream + "/hop/a"), "200 landed");
    const std::vector<std::pair<std::string, std::string>> chain = {
        {"/hop/a", ""}, {"/hop/b", upstream + "/hop/a"}, {"/hop/c", upstream + "/hop/b"}};
    std::set<std::string> connections;
    for (const auto& [target, referer] : chain) {
        const Logged l = peers->logged(target);
        EXPECT_EQ(l.referer, referer.empty() ? "-" : referer) << target;
        EXPECT_EQ(l.agent, "relay/1.1") << target;
        EXPECT_EQ(l.acceptEncoding, "gzip") << target;
        connections.insert(l.connection);
    }
    // The redirect bodies are short and were read: one connection served all.
    EXPECT_EQ(connections.size(), 1u);
}

// Each request of a chain picks its own route: through the proxy, then
// straight to a loopback address.
TEST_F(UpstreamPeer, RedirectTakesItsOwnRoute) {
    Session session({{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(tinyproxyPort)}});
    EXPECT_EQ(session.fetch(upstream + "/hop/home"), "200 /echo/home");
    EXPECT_EQ(peers->logged("/hop/home").remote, proxyExit);
    const Logged home = peers->logged("/echo/home");
    EXPECT_EQ(home.remote, "127.0.0.1");
    EXPECT_EQ(home.referer, upstream + "/hop/home");
}

TEST_F(UpstreamPeer, ReadsBodiesWithAndWithoutGzip) {
    Session session;
    for (const auto& [name, content] : servedFiles()) {
        const std::string path = "/files/" + name;
        EXPECT_TRUE(session.fetch(upstream + path) == "200 " + content) << path;
        EXPECT_EQ(peers->logged(path).contentEncoding, name.ends_with(".txt") ? "gzip" : "-") << path;
    }
    // Both bodies, chunked and with a length, were read to their ends: one
    // connection carried them.
    EXPECT_EQ(peers->logged("/files/text.txt").connection, peers->logged("/files/data.bin").connection);
}

// Loopback names and literals of both families reach nginx directly, past
// a proxy that is set but not there.
TEST_F(UpstreamPeer, ReachesLoopback) {
    Session session({{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(closedPort)}});
    for (const std::string host : {"127.0.0.1", "[::1]", "localhost"}) {
        const std::string path = "/echo/loopback-" + host;
        EXPECT_EQ(session.fetch("http://" + host + ":" + std::to_string(nginxPort) + path), "200 " + path);
    }
}

TEST_F(UpstreamPeer, SequentialGetsShareAConnection) {
    Session session;
    EXPECT_EQ(session.fetch(upstream + "/echo/seq1"), "200 /echo/seq1");
    EXPECT_EQ(session.fetch(upstream + "/echo/seq2"), "200 /echo/seq2");
    EXPECT_EQ(peers->logged("/echo/seq1").connection, peers->logged("/echo/seq2").connection);
    EXPECT_EQ(session.client.transport().pool().idleCount(), 1u);
}

// Concurrent GETs each open a connection; 2 per key stay idle after them,
// and one freed past that is closed.
TEST_F(UpstreamPeer, ConcurrentGetsOpenConnectionsAndKeepTwo) {
    for (const int together : {2, 3}) {
        Session session;
        std::vector<std::string> urls, expected;
        for (int i = 0; i < together; ++i) {
            const std::string path = "/echo/together" + std::to_string(together) + "-" + std::to_string(i);
            urls.push_back(upstream + path);
            expected.push_back("200 " + path);
        }
        EXPECT_EQ(session.thread.run<std::vector<std::string>>([&] { return fetchTogether(session.client, urls); }),
                  expected);
        std::set<std::string> connections;
        for (const std::string& url : urls) connections.insert(peers->logged(url.substr(upstream.size())).connection);
        EXPECT_EQ(connections.size(), size_t(together));
        EXPECT_EQ(session.client.transport().pool().idleCount(), 2u) << together << " together";
        EXPECT_EQ(openConnections(session, 2), 2) << together << " together";
    }
}

// A response that asks to close leaves no idle connection; one that nginx
// closes while idle leaves the pool, and the next GET dials anew.
TEST_F(UpstreamPeer, ConnectionsTheServerEnds) {
    Session session;
    EXPECT_EQ(session.fetch(upstream + "/close/1"), "200 /close/1");
    EXPECT_EQ(session.client.transport().pool().idleCount(), 0u);

    EXPECT_EQ(session.fetch(upstream + "/brief/1"), "200 /brief/1");
    size_t idle = 1;
    for (int tries = 0; tries < 1000 && idle > 0; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        idle = session.client.transport().pool().idleCount();
    }
    EXPECT_EQ(idle, 0u);
    EXPECT_EQ(session.fetch(upstream + "/brief/2"), "200 /brief/2");
    EXPECT_NE(peers->logged("/brief/1").connection, peers->logged("/brief/2").connection);
}

struct ProxyCase {
    std::string name;
    std::map<std::string, std::string> variables;
    std::string from;        // the address nginx saw the request from; "" when
                             // the proxy refused it for want of credentials
    uint16_t tinyproxy = 0;  // the tinyproxy whose log shows the request
};

TEST_F(UpstreamPeer, ThroughProxies) {
    const std::string tinyproxy = "127.0.0.1:" + std::to_string(tinyproxyPort);
    const std::string locked = "127.0.0.1:" + std::to_string(lockedTinyproxyPort);
    const std::string socks = "127.0.0.1:" + std::to_string(microsocksPort);
    const std::string lockedSocks = "127.0.0.1:" + std::to_string(lockedMicrosocksPort);
    const std::vector<ProxyCase> cases = {
        {"tinyproxy", {{"HTTP_PROXY", "http://" + tinyproxy}}, proxyExit, tinyproxyPort},
        {"tinyproxy-auth", {{"HTTP_PROXY", "http://user:pass@" + locked}}, proxyExit, lockedTinyproxyPort},
        // Only a CONNECT answer fails a request: this 407 is an answer.
        {"tinyproxy-noauth", {{"HTTP_PROXY", "http://" + locked}}, "", lockedTinyproxyPort},
        {"microsocks", {{"HTTP_PROXY", "socks5://" + socks}}, proxyExit},
        {"microsocks-auth", {{"HTTP_PROXY", "socks5://user:pass@" + lockedSocks}}, proxyExit},
        {"excluded", {{"HTTP_PROXY", "http://" + tinyproxy}, {"NO_PROXY", upstreamHost}}, upstreamHost},
    };
    for (const ProxyCase& c : cases) {
        Session session(c.variables);
        const std::string path = "/echo/proxy-" + c.name;
        const std::string outcome = session.fetch(upstream + path);
        if (c.from.empty()) {
            EXPECT_TRUE(outcome.starts_with("407 ")) << c.name << ": " << outcome;
            EXPECT_NE(outcome.find("Proxy Authentication Required"), std::string::npos) << c.name << ": " << outcome;
            EXPECT_FALSE(hasLineWith(peers->dir / "access.log", path)) << c.name;
        } else {
            EXPECT_EQ(outcome, "200 " + path) << c.name;
            // A forwarding proxy hands nginx the origin form; tinyproxy says so in Via.
            const Logged l = peers->logged(path);
            EXPECT_EQ(l.remote, c.from) << c.name;
            EXPECT_EQ(l.via.find("tinyproxy") != std::string::npos, c.tinyproxy != 0) << c.name << ": " << l.via;
        }
        if (c.tinyproxy != 0) {
            // It got the request in absolute form.
            const std::string request = "GET " + upstream + path + " HTTP/1.1";
            const fs::path log = peers->tinyproxyFile(c.tinyproxy, ".log");
            EXPECT_TRUE(lineWith(log, request)) << c.name << ": no \"" << request << "\" in " << log;
        }
    }
}

struct FailureCase {
    std::string name;
    std::map<std::string, std::string> variables;
    std::string url;
    std::string text;
};

TEST_F(UpstreamPeer, FailureTexts) {
    const std::string closed = upstreamHost + ":" + std::to_string(closedPort);
    const std::string noProxy = "127.0.0.1:" + std::to_string(closedPort);
    const std::string socks = "127.0.0.1:" + std::to_string(microsocksPort);
    const std::string refused = ": connect: connection refused";
    const std::string locked = "127.0.0.1:" + std::to_string(lockedTinyproxyPort);
    const std::string secure = "https://" + upstreamHost + ":" + std::to_string(nginxPort) + "/x";
    // clang-format off
    const std::vector<FailureCase> cases = {
        {"direct", {}, "http://" + closed + "/x", "Get http://" + closed + "/x: dial tcp " + closed + refused},
        {"no proxy there", {{"HTTP_PROXY", "http://" + noProxy}}, upstream + "/x",
         "Get " + upstream + "/x: proxyconnect tcp: dial tcp " + noProxy + refused},
        {"socks5 target refused", {{"HTTP_PROXY", "socks5://" + socks}}, "http://" + closed + "/x",
         "Get http://" + closed + "/x: proxy: SOCKS5 proxy at " + socks + " failed to connect: connection refused"},
        // A CONNECT answer other than 200 fails an "https" request with its
        // reason phrase (tinyproxy answers a wrong password with 401).
        {"connect without credentials", {{"HTTPS_PROXY", "http://" + locked}}, secure,
         "Get " + secure + ": Proxy Authentication Required"},
        {"connect with a wrong password", {{"HTTPS_PROXY", "http://user:wrong@" + locked}}, secure,
         "Get " + secure + ": Unauthorized"},
        {"connect to nothing", {{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(tinyproxyPort)}},
         "https://" + closed + "/x", "Get https://" + closed + "/x: Unable to connect"},
        {"no socks5 proxy there", {{"HTTP_PROXY", "socks5://" + noProxy}}, upstream + "/x",
         "Get " + upstream + "/x: proxyconnect tcp: dial tcp " + noProxy + refused},
    };
    // clang-format on
    for (const FailureCase& c : cases) {
        Session session(c.variables);
        EXPECT_EQ(session.fetch(c.url), "failed: " + c.text) << c.name;
    }
}

// A port above 65535 is refused as written: before any dial without a
// proxy, by the SOCKS5 handshake through one; nothing wraps it round.
TEST_F(UpstreamPeer, PortsAbove65535AreRefusedAsWritten) {
    const std::string socks = "socks5://127.0.0.1:" + std::to_string(microsocksPort);
    std::vector<FailureCase> cases;
    for (const std::string port : {"65536", "70000", "99999", "4294967739", "18446744073709552059"}) {
        const std::string address = upstreamHost + ":" + port;
        const std::string url = "http://" + address + "/x";
        cases.push_back({"direct", {}, url, "Get " + url + ": dial tcp: address " + address + ": invalid port"});
        cases.push_back({"through socks5",
                         {{"HTTP_PROXY", socks}},
                         url,
                         "Get " + url + ": proxy: port number out of range: " + port});
        cases.push_back(
            {"to the proxy",
             {{"HTTP_PROXY", "http://127.0.0.1:" + port}},
             upstream + "/x",
             "Get " + upstream + "/x: proxyconnect tcp: dial tcp: address 127.0.0.1:" + port + ": invalid port"});
    }
    for (const FailureCase& c : cases) {
        Session session(c.variables);
        EXPECT_EQ(session.fetch(c.url), "failed: " + c.text) << c.name;
    }
}

}  // namespace
}  // namespace client
