// HTTP/2 to the upstream host against peers started by the test: nginx with
// http2 and nghttpd, both over TLS with certificates made here, and the
// scripted HTTP/2 server beside this file for what no real server does on
// demand. It runs in a network namespace of its own (see
// tests/CMakeLists.txt). The scripted server's own behaviour is checked
// against curl too.
#include "client/upstream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../stderr_capture.h"
#include "../tls/test_pki.h"
#include "client_thread.h"
#include "peer_logs.h"
#include "peer_process.h"
#include "scripted_h2_server.h"

namespace client {
namespace {

namespace fs = std::filesystem;
namespace pki = tls::pki;

constexpr uint16_t nginxPort = 8443;
constexpr uint16_t nghttpdPort = 8444;
constexpr uint16_t scriptedPort = 9601;

std::string url(uint16_t port, const std::string& path) { return "https://localhost:" + std::to_string(port) + path; }

std::string contentOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

const std::string compressible = [] {
    std::string text;
    for (int i = 0; text.size() < 100000; ++i) text += "line " + std::to_string(i * 7919 % 10007) + " of the text\n";
    return text;
}();

// 5 MiB: more than a stream's receive window, so the body needs the
// client's window updates.
const std::string fiveMebibytes = [] {
    std::string bytes;
    for (int i = 0; bytes.size() < 5u << 20; ++i) bytes.push_back(char(i * 7 % 251));
    return bytes;
}();

// One line of nginx's access log, in the order of logFormat.
struct Logged {
    std::string connection, request, agent, contentEncoding;
};
constexpr std::string_view logFormat = "$connection|$request|$http_user_agent|$sent_http_content_encoding|";

class Peers {
public:
    Peers() {
        fs::create_directories(dir / "www" / "files");
        fs::create_directories(dir / "www" / "upper");
        fs::create_directories(dir / "docs");
        std::ofstream(dir / "www" / "files" / "text.txt", std::ios::binary) << compressible;
        std::ofstream(dir / "www" / "files" / "big.bin", std::ios::binary) << fiveMebibytes;
        std::ofstream(dir / "docs" / "a.txt") << "first\n";
        std::ofstream(dir / "docs" / "b.txt") << "second\n";
        std::ofstream(dir / "nginx.conf") << nginxConfig();
        startError = start();
    }
    ~Peers() {
        running_.clear();
        fs::remove_all(dir);
    }

    // nginx's log line of the GET of `path`.
    Logged logged(const std::string& path) const {
        const std::vector<std::string> f = loggedFields(dir / "access.log", "|GET " + path + " ", 4);
        return {f[0], f[1], f[2], f[3]};
    }

    // The streams on which nghttpd received the request for each of
    // `paths`, as "[id=SESSION] stream_id=STREAM".
    std::set<std::string> nghttpdStreams(const std::vector<std::string>& paths) const {
        std::set<std::string> streams;
        for (const std::string& path : paths)
            for (const std::string& line : linesWith(dir / "nghttpd.log", ") :path: " + path)) {
                const std::string session = line.substr(0, line.find(' '));
                const size_t stream = line.find("(stream_id=");
                streams.insert(session + " " + line.substr(stream + 1, line.find(')', stream) - stream - 1));
            }
        return streams;
    }

    const fs::path dir = fs::temp_directory_path() / ("h2_peer." + std::to_string(getpid()));
    const pki::PemFiles certificate = pki::writePem("localhost", pki::issue({.commonName = "localhost",
                                                                             .dnsNames = {"localhost"},
                                                                             .ipAddresses = {"127.0.0.1"},
                                                                             .keyType = pki::KeyType::rsa2048},
                                                                            &pki::testRoot().authority));
    const fs::path gzipped = dir / "www" / "upper" / "text.gz";
    std::optional<std::string> startError;

private:
    std::optional<std::string> start() {
        if (std::getenv("IN_NETNS") == nullptr) return "run this test through scripts/in-netns: it owns fixed ports";
        const std::string gzip = "gzip -cn " + (dir / "www" / "files" / "text.txt").string() + " > " + gzipped.string();
        if (std::system(gzip.c_str()) != 0) return "\"" + gzip + "\" failed";
        running_.push_back(
            std::make_unique<Peer>(std::vector<std::string>{"nginx", "-c", (dir / "nginx.conf").string()}));
        if (auto error = running_.back()->waitListening("127.0.0.1", nginxPort)) return error;
        // -v writes every frame, with its session and stream, to the log.
        const std::string nghttpd = "exec nghttpd -v -d " + (dir / "docs").string() + " " +
                                    std::to_string(nghttpdPort) + " " + certificate.key.string() + " " +
                                    certificate.chain.string() + " > " + (dir / "nghttpd.log").string() + " 2>&1";
        running_.push_back(std::make_unique<Peer>(std::vector<std::string>{"sh", "-c", nghttpd}));
        return running_.back()->waitListening("127.0.0.1", nghttpdPort);
    }

    std::string nginxConfig() const {
        const std::string d = dir.string();
        // clang-format off
        return nginxHttpHead(d, logFormat) +
               "  types { application/octet-stream bin gz; }\n  default_type text/plain;\n"
               "  gzip on;\n  gzip_types text/plain;\n  gzip_min_length 0;\n"
               "  server {\n"
               "    listen 127.0.0.1:" + std::to_string(nginxPort) + " ssl http2;\n"
               "    ssl_certificate " + certificate.chain.string() + ";\n"
               "    ssl_certificate_key " + certificate.key.string() + ";\n"
               "    root " + d + "/www;\n"
               "    location /echo/ { return 200 $request_uri; }\n"
               // Already compressed, and said so in capitals.
               "    location /upper/ { add_header Content-Encoding GZIP; }\n"
               "  }\n"
               // clang-format on
               "}\n";
    }

    std::vector<std::unique_ptr<Peer>> running_;
};

// The peers, started at first use and ended at exit.
Peers& peers() {
    static Peers started;
    return started;
}

// A client of its own, with no proxy, on a thread of its own that stops
// before the client goes (which closes its connections).
struct Session {
    Session() : client({.getenv = [](const char*) { return std::string(); }}) {}
    ~Session() { thread.stop(); }

    std::string fetch(const std::string& target) { return thread.fetch(client, target); }

    ClientThread thread;
    Client client;
};

// The scripted server, started at first use.
ScriptedH2Server& scripted() {
    static ScriptedH2Server server(scriptedPort, peers().certificate);
    return server;
}

class H2Peer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(peers().startError) << *peers().startError; }

    // A script for the scripted server, which listens.
    static H2ScriptLog script(const std::string& behaviours) {
        const std::optional<std::string> notListening = scripted().waitListening();
        if (notListening) ADD_FAILURE() << *notListening;
        Result<H2ScriptLog> log = scripted().serve(behaviours);
        if (!log) ADD_FAILURE() << log.error().text;
        return log ? *log : H2ScriptLog("");
    }
};

// Whether the first connection under a script spoke HTTP/2 at all; when
// not, its lines say what came instead.
::testing::AssertionResult spokeH2(const std::vector<std::string>& lines) {
    if (!lines.empty() && lines.front() == "conn=1 recv PREFACE") return ::testing::AssertionSuccess();
    std::string all;
    for (const std::string& line : lines) all += "\n  " + line;
    return ::testing::AssertionFailure() << "the client did not speak HTTP/2:" << all;
}

// Whether some line begins with `wanted`.
bool hasLine(const std::vector<std::string>& lines, const std::string& wanted) {
    for (const std::string& line : lines)
        if (line.starts_with(wanted)) return true;
    return false;
}

TEST_F(H2Peer, RelaysBodiesOverHttp2) {
    Session session;
    const std::string path = "/echo/over-h2?q=1";
    EXPECT_EQ(session.fetch(url(nginxPort, path)), "200 " + path);
    const Logged echo = peers().logged(path);
    EXPECT_EQ(echo.request, "GET " + path + " HTTP/2.0");
    EXPECT_EQ(echo.agent, "relay/2.0");
    // More than a stream's window: it needs the client's window updates.
    EXPECT_TRUE(session.fetch(url(nginxPort, "/files/big.bin")) == "200 " + fiveMebibytes);
    const Logged big = peers().logged("/files/big.bin");
    EXPECT_EQ(big.request, "GET /files/big.bin HTTP/2.0");
    EXPECT_EQ(big.connection, echo.connection);
}

// "gzip" exactly is decoded; any other spelling reaches the relay as sent.
TEST_F(H2Peer, DecodesGzipOnlyInLowerCase) {
    Session session;
    EXPECT_TRUE(session.fetch(url(nginxPort, "/files/text.txt")) == "200 " + compressible);
    EXPECT_EQ(peers().logged("/files/text.txt").contentEncoding, "gzip");
    const std::string raw = contentOf(peers().gzipped);
    ASSERT_TRUE(raw.starts_with("\x1f\x8b"));
    EXPECT_TRUE(session.fetch(url(nginxPort, "/upper/text.gz")) == "200 " + raw);
    const Logged upper = peers().logged("/upper/text.gz");
    EXPECT_EQ(upper.contentEncoding, "GZIP");
    EXPECT_EQ(upper.request, "GET /upper/text.gz HTTP/2.0");
}

// Both requests go out before either answer is read: they share the first
// connection that negotiated "h2", as its streams 1 and 3.
TEST_F(H2Peer, TwoRequestsAtOnceShareOneConnection) {
    Session session;
    const std::vector<std::string> outcomes = session.thread.run<std::vector<std::string>>([&] {
        return fetchTogether(session.client, {url(nghttpdPort, "/a.txt"), url(nghttpdPort, "/b.txt")});
    });
    EXPECT_EQ(outcomes, (std::vector<std::string>{"200 first\n", "200 second\n"}));
    const std::set<std::string> streams = peers().nghttpdStreams({"/a.txt", "/b.txt"});
    ASSERT_EQ(streams.size(), 2u);
    const std::string session1 = streams.begin()->substr(0, streams.begin()->find(' '));
    EXPECT_EQ(streams, (std::set<std::string>{session1 + " stream_id=1", session1 + " stream_id=3"}));
}

// The preface, SETTINGS and WINDOW_UPDATE in one write, then the request's
// fields in their order.
TEST_F(H2Peer, OpensTheConnectionAndSendsItsFields) {
    const H2ScriptLog log = script("none");
    {
        Session session;
        EXPECT_EQ(session.fetch(url(scriptedPort, "/fields?q=1")), "200 /fields?q=1");
    }
    const std::vector<std::string> lines = log.lines();
    ASSERT_TRUE(spokeH2(lines));
    std::vector<std::string> received;
    for (const std::string& line : log.raw())
        if (line.find(" recv ") != std::string::npos) received.push_back(line);
    received.resize(3);
    EXPECT_EQ(received, (std::vector<std::string>{
                            "conn=1 read=1 recv PREFACE",
                            "conn=1 read=1 recv SETTINGS stream=0 flags=- ENABLE_PUSH=0 INITIAL_WINDOW_SIZE=4194304 "
                            "MAX_HEADER_LIST_SIZE=10485760",
                            "conn=1 read=1 recv WINDOW_UPDATE stream=0 flags=- increment=1073741824",
                        }));
    EXPECT_TRUE(hasLine(lines, "conn=1 recv HEADERS stream=1 flags=END_HEADERS,END_STREAM"));
    EXPECT_TRUE(
        hasLine(lines, "conn=1 recv FIELDS stream=1 [[\":authority\", \"localhost:" + std::to_string(scriptedPort) +
                           "\"], [\":method\", \"GET\"], [\":path\", \"/fields?q=1\"], [\":scheme\", "
                           "\"https\"], [\"accept-encoding\", \"gzip\"], [\"user-agent\", \"relay/2.0\"]]"));
    EXPECT_TRUE(hasLine(lines, "conn=1 recv SETTINGS stream=0 flags=ACK"));
}

// One behaviour of the scripted server, met by one GET of /x.
struct Scripted {
    std::string behaviours;
    std::string outcome;             // the GET's, as outcomeOf tells it
    bool outcomeIsPrefix;            // the failure's text is left open
    std::vector<std::string> sent;   // the behaviour, as the server logged it
    std::vector<std::string> reply;  // how the client answered it, the same way
    std::string clientLog;           // what the client logs of it, if anything
    int connections = 1;
};

const std::string scriptedUrl = url(scriptedPort, "/x");
const std::string failed = "failed: Get " + scriptedUrl + ": ";
const std::string plainAnswer = "conn=1 send DATA stream=1 flags=END_STREAM length=2";
const std::string goAwayBelow = "send GOAWAY stream=0 flags=- last_stream=0 error=NO_ERROR debug=\"\"";

// A GOAWAY that refuses the request on every connection it may be sent
// again on, and a plain answer on the one after.
const std::string refusedEveryTime = [] {
    std::string behaviours;
    for (int sent = 0; sent <= kMaxSendsAgainNow; ++sent) behaviours += "goaway_below,";
    return behaviours + "none";
}();

// clang-format off
const std::vector<Scripted> scriptedCases = {
    {"none", "200 /x", false, {plainAnswer}, {}, ""},
    // Stream 1 is above the GOAWAY's last stream: the request goes again
    // on a new connection, and the relay never sees the first one's end.
    {"goaway_below,none", "200 /x", false, {"conn=1 " + goAwayBelow},
     {"conn=2 recv HEADERS stream=1 flags=END_HEADERS,END_STREAM",
      "conn=2 send DATA stream=1 flags=END_STREAM length=2"},
     "", 2},
    // Sent again a bounded number of times, each on a new connection; the
    // last refusal fails it.
    {refusedEveryTime, failed + "http2: server sent GOAWAY before processing stream 1", false,
     {"conn=1 " + goAwayBelow}, {}, "", kMaxSendsAgainNow + 1},
    {"rst_stream", failed + "stream error: stream ID 1; INTERNAL_ERROR", false,
     {"conn=1 send RST_STREAM stream=1 flags=- error=INTERNAL_ERROR"}, {}, ""},
    // Push was switched off in the client's SETTINGS.
    {"push_promise", failed, true, {"conn=1 send PUSH_PROMISE stream=1 flags=END_HEADERS promised=2"},
     {"conn=1 recv GOAWAY stream=0 flags=- last_stream=0 error=PROTOCOL_ERROR"}, ""},
    {"unsolicited_data", failed, true, {"conn=1 send DATA stream=3 flags=END_STREAM length=5"},
     {"conn=1 recv GOAWAY stream=0 flags=- last_stream=0 error=PROTOCOL_ERROR"},
     "http2: Transport received unsolicited DATA frame; closing connection"},
    {"first_not_settings", failed, true, {"conn=1 send PING stream=0 flags=-"},
     {"conn=1 recv GOAWAY stream=0 flags=- last_stream=0 error=PROTOCOL_ERROR"}, "PING"},
    // Logged by its type and otherwise ignored.
    {"priority", "200 /x", false, {"conn=1 send PRIORITY stream=1 flags=- depends_on=0 weight=16", plainAnswer}, {},
     "PRIORITY"},
    {"informational", "200 /x", false, {"conn=1 send FIELDS stream=1 [[\":status\", \"100\"]]", plainAnswer}, {},
     ""},
    // The block is cut inside its strings, so only its whole decodes.
    {"continuation", "200 /x", false,
     {"conn=1 send HEADERS stream=1 flags=-", "conn=1 send CONTINUATION stream=1 flags=-",
      "conn=1 send CONTINUATION stream=1 flags=END_HEADERS",
      "conn=1 send FIELDS stream=1 [[\":status\", \"200\"], [\"x-split\", \"across three frames\"]]"},
     {}, ""},
    {"missing_status", failed + "missing status pseudo header", false,
     {"conn=1 send FIELDS stream=1 [[\"content-type\", \"text/plain\"]"}, {}, ""},
    {"non_numeric_status", failed + "malformed non-numeric status pseudo header", false,
     {"conn=1 send FIELDS stream=1 [[\":status\", \"abc\"]"}, {}, ""},
    {"goaway_close",
     failed + "http2: server sent GOAWAY and closed the connection; LastStreamID=1, ErrCode=ENHANCE_YOUR_CALM, "
              "debug=\"slow down\"",
     false, {"conn=1 send GOAWAY stream=0 flags=- last_stream=1 error=ENHANCE_YOUR_CALM debug=\"slow down\""}, {},
     ""},
    {"close_silently", failed + "unexpected EOF", false, {"conn=1 recv FIELDS stream=1 "}, {}, ""},
};
// clang-format on

// Each behaviour end to end: the GET's outcome, the frames on the wire and
// the client's log.
TEST_F(H2Peer, ScriptedServers) {
    for (const Scripted& c : scriptedCases) {
        SCOPED_TRACE(c.behaviours);
        const H2ScriptLog log = script(c.behaviours);
        std::string outcome;
        std::string clientLog;
        {
            StderrCapture captured;
            {
                Session session;
                outcome = session.fetch(scriptedUrl);
            }
            clientLog = captured.text();
        }
        const std::vector<std::string> lines = log.lines();
        if (!spokeH2(lines)) {
            ADD_FAILURE() << spokeH2(lines).message();
            continue;
        }
        if (c.outcomeIsPrefix) EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
        else EXPECT_EQ(outcome, c.outcome);
        for (const std::vector<std::string>* wanted : {&c.sent, &c.reply})
            for (const std::string& line : *wanted) EXPECT_TRUE(hasLine(lines, line)) << line;
        EXPECT_TRUE(hasLine(lines, "conn=" + std::to_string(c.connections) + " end"));
        EXPECT_FALSE(hasLine(lines, "conn=" + std::to_string(c.connections + 1) + " "));
        EXPECT_NE(clientLog.find(c.clientLog), std::string::npos) << clientLog;
    }
}

// The server sends one byte more than the stream's window while nothing of
// the body is read, so no window update can have made room: the client
// resets that stream alone, and the connection goes on serving.
TEST_F(H2Peer, StreamOverrunningItsWindowFailsAlone) {
    const H2ScriptLog log = script("window_overrun");
    std::pair<std::string, std::string> outcomes;
    {
        Session session;
        outcomes = session.thread.run<std::pair<std::string, std::string>>(
            [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
                Result<Response> overrun = co_await session.client.get(url(scriptedPort, "/overrun"));
                Result<Response> after = co_await session.client.get(url(scriptedPort, "/after"));
                std::string second = co_await outcomeOf(after);
                std::string first = co_await outcomeOf(overrun);
                co_return std::pair{first, second};
            });
    }
    const std::vector<std::string> lines = log.lines();
    ASSERT_TRUE(spokeH2(lines));
    EXPECT_TRUE(outcomes.first.starts_with("failed: ")) << outcomes.first;
    EXPECT_EQ(outcomes.second, "200 /after");
    EXPECT_TRUE(hasLine(lines, "conn=1 recv RST_STREAM stream=1 flags=- error=FLOW_CONTROL_ERROR"));
    EXPECT_TRUE(hasLine(lines, "conn=1 recv HEADERS stream=3 flags=END_HEADERS,END_STREAM"));
    EXPECT_FALSE(hasLine(lines, "conn=1 recv GOAWAY"));
    EXPECT_FALSE(hasLine(lines, "conn=2 "));
}

// A server that allows one stream at a time: each relay goes on the
// connection dialled for it, which closes once its stream is done, since
// the pool's rule leaves no room on it. Two relays in sequence take two
// connections and leave none open; a third connection would fail.
TEST_F(H2Peer, ServerAllowingOneStreamServesEachRelayOnItsOwnConnection) {
    const H2ScriptLog log = script("max_streams_1,max_streams_1,close_silently");
    std::vector<std::string> outcomes;
    size_t pooled = 0;
    {
        Session session;
        outcomes.push_back(session.fetch(url(scriptedPort, "/one")));
        outcomes.push_back(session.fetch(url(scriptedPort, "/two")));
        pooled = session.client.transport().http2Pool().size();
    }
    const std::vector<std::string> lines = log.lines();
    ASSERT_TRUE(spokeH2(lines));
    EXPECT_EQ(outcomes, (std::vector<std::string>{"200 /one", "200 /two"}));
    EXPECT_EQ(pooled, 0u);
    for (const std::string conn : {"conn=1 ", "conn=2 "}) {
        EXPECT_TRUE(hasLine(lines, conn + "send SETTINGS stream=0 flags=- MAX_CONCURRENT_STREAMS=1"));
        EXPECT_TRUE(hasLine(lines, conn + "recv HEADERS stream=1 flags=END_HEADERS,END_STREAM"));
        EXPECT_FALSE(hasLine(lines, conn + "recv HEADERS stream=3")) << conn;
    }
    EXPECT_FALSE(hasLine(lines, "conn=3 "));
}

// The scripted server does what its behaviours say to a client that is not
// ours: curl, over HTTP/2.
TEST(H2ScriptedServer, BehavesAsScriptedForCurl) {
    ASSERT_FALSE(peers().startError) << *peers().startError;
    for (const Scripted& c : scriptedCases) {
        SCOPED_TRACE(c.behaviours);
        const std::optional<std::string> notListening = scripted().waitListening();
        ASSERT_FALSE(notListening) << *notListening;
        Result<H2ScriptLog> log = scripted().serve(c.behaviours);
        ASSERT_TRUE(log) << log.error().text;
        const std::string curl =
            "curl -s -o /dev/null --max-time 20 --http2 --cacert " + pki::testRoot().file.string() + " " + scriptedUrl;
        [[maybe_unused]] const int status = std::system(curl.c_str());
        const std::vector<std::string> lines = log->lines();
        EXPECT_TRUE(spokeH2(lines));
        for (const std::string& line : c.sent) EXPECT_TRUE(hasLine(lines, line)) << line;
    }
}

}  // namespace
}  // namespace client
