// The scripted TLS server beside this file (scripted_tls_server.py) as a
// peer of a test: one process on a loopback port for a whole table of
// cases, ended with the object. Before each case the test tells it how to
// serve the connections that follow, and reads back what they met through
// that case's log.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../client/peer_process.h"
#include "base/result.h"
#include "test_pki.h"

namespace tls {

// The one suite and version the server speaks, as its scripts name them.
struct Protocol {
    std::string suite = "0xc02f";
    std::string version = "0x0303";
};

// What the connections served under one script met, from its log.
class ScriptLog {
public:
    explicit ScriptLog(std::filesystem::path path) : path_(std::move(path)) {}

    // What the server met on the connection, once that has ended:
    // "alert LEVEL DESCRIPTION", "client_certificate HEX" (the message's
    // body) and "client_finished true|false", in order; only "no end" if
    // the connection never ended.
    std::vector<std::string> seen() const {
        static const std::regex alertLine(R"re("event": "alert", "level": (\d+), "description": (\d+))re");
        static const std::regex certificateLine(R"re("event": "client_certificate", "hex": "([0-9a-f]*)")re");
        static const std::regex finishedLine(R"re("event": "client_finished", "ok": (true|false))re");
        return events(
            {{alertLine, "alert "}, {certificateLine, "client_certificate "}, {finishedLine, "client_finished "}});
    }

    // The application data records the server read, as "VERSION LENGTH"
    // (the record's version in hex, its plaintext's length), once the
    // connection has ended; only "no end" if it never ended.
    std::vector<std::string> dataRecords() const {
        static const std::regex dataLine(
            R"re("event": "application_data", "version": "([0-9a-f]+)", "length": (\d+))re");
        return events({{dataLine, ""}});
    }

    // The targets of the requests on the first connection, once it has
    // ended; only "no end" if it never ended.
    std::vector<std::string> firstRequests() const {
        static const std::regex requestLine(R"re("event": "request", "text": "[A-Z]+ (\S+) )re");
        return events({{requestLine, ""}});
    }

private:
    struct Event {
        const std::regex& line;
        std::string name;  // before the line's groups, which are joined by blanks
    };

    std::vector<std::string> events(const std::vector<Event>& wanted) const {
        for (int tries = 0; tries < 2000; ++tries) {
            std::vector<std::string> met;
            std::ifstream in(path_);
            for (std::string line; std::getline(in, line);) {
                if (line.find(R"("event": "end")") != std::string::npos) return met;
                for (const Event& e : wanted) {
                    std::smatch m;
                    if (!std::regex_search(line, m, e.line)) continue;
                    std::string seen = e.name;
                    for (size_t group = 1; group < m.size(); ++group) seen += (group > 1 ? " " : "") + m[group].str();
                    met.push_back(seen);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {"no end"};
    }

    std::filesystem::path path_;
};

// Hands `line` to the scripted server whose control port is `controlPort`,
// for the connections that follow; an error when the server took no script
// or refused it.
inline Result<void> sendScript(uint16_t controlPort, const std::string& line) {
    asio::io_context io;
    asio::ip::tcp::socket control(io);
    std::error_code ec;
    control.connect({asio::ip::make_address("127.0.0.1"), controlPort}, ec);
    if (!ec) asio::write(control, asio::buffer(line + "\n"), ec);
    std::string answer;
    if (!ec) asio::read_until(control, asio::dynamic_buffer(answer), '\n', ec);
    if (ec) return failure("the scripted server took no script: " + ec.message());
    if (answer != "ok\n") return failure("the scripted server refused " + line + ": " + answer);
    return {};
}

class ScriptedServer {
public:
    // Serves on `port` and takes its scripts on port + 1. `files` hold an
    // RSA leaf (the server signs with it, and decrypts with it under RSA key
    // exchange).
    ScriptedServer(uint16_t port, const pki::PemFiles& files)
        : port_(port),
          logs_(files.chain.parent_path()),
          peer_({"python3", script().string(), "--port", std::to_string(port), "--control-port",
                 std::to_string(port + 1), "--cert", files.chain.string(), "--key", files.key.string()}) {}

    std::optional<std::string> waitListening() { return peer_.waitListening("127.0.0.1", port_); }

    // Has the connections from now on served with `fault` under
    // `protocol`, once the one before has ended; what they meet goes to
    // the log returned.
    Result<ScriptLog> serve(const std::string& fault, const Protocol& protocol = {}) {
        const std::filesystem::path log =
            logs_ / (fault + "." + std::to_string(port_) + "." + std::to_string(++scripts_) + ".jsonl");
        Result<void> taken =
            sendScript(uint16_t(port_ + 1), fault + " " + protocol.suite + " " + protocol.version + " " + log.string());
        if (!taken) return taken.error();
        return ScriptLog(log);
    }

private:
    static std::filesystem::path script() {
        return std::filesystem::path(__FILE__).parent_path() / "scripted_tls_server.py";
    }

    uint16_t port_;
    std::filesystem::path logs_;
    int scripts_ = 0;
    client::Peer peer_;
};

}  // namespace tls
