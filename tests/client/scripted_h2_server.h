// The scripted HTTP/2 server beside this file (scripted_h2_server.py) as a
// peer of a test: one process on a loopback port for a whole table of
// cases, ended with the object. Before each case the test tells it how to
// serve the connections that follow, and reads back the frames they carried
// through that case's log.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../tls/scripted_server.h"
#include "../tls/test_pki.h"
#include "base/result.h"
#include "peer_process.h"

namespace client {

// The lines a script's connections left, once every one of them has ended.
class H2ScriptLog {
public:
    explicit H2ScriptLog(std::filesystem::path path) : path_(std::move(path)) {}

    // Each line as the server wrote it, "conn=N ..." (see the script's
    // description of its log), less the "read=R " of a received frame;
    // only "no end" when a connection never ended.
    std::vector<std::string> lines() const {
        for (int tries = 0; tries < 2000; ++tries) {
            if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::vector<std::string> all = raw();
            if (!all.empty() && everyConnectionEnded(all)) return withoutReads(all);
        }
        return {"no end"};
    }

    // The lines as written, "read=R " included; nothing waited for.
    std::vector<std::string> raw() const {
        std::vector<std::string> all;
        std::ifstream in(path_);
        for (std::string line; std::getline(in, line);) all.push_back(line);
        return all;
    }

private:
    static std::string connectionOf(const std::string& line) { return line.substr(0, line.find(' ')); }

    static bool everyConnectionEnded(const std::vector<std::string>& all) {
        for (const std::string& line : all) {
            const std::string end = connectionOf(line) + " end";
            if (std::find(all.begin(), all.end(), end) == all.end()) return false;
        }
        return true;
    }

    static std::vector<std::string> withoutReads(std::vector<std::string> all) {
        for (std::string& line : all) {
            const size_t read = line.find(" read=");
            if (read != std::string::npos) line.erase(read, line.find(' ', read + 1) - read);
        }
        return all;
    }

    std::filesystem::path path_;
};

class ScriptedH2Server {
public:
    // Serves on `port` with the certificate of `files` and takes its
    // scripts on port + 1. Debian's interpreter runs it: the framing and
    // header coding come from Debian's packages, which another python3
    // first on PATH lacks.
    ScriptedH2Server(uint16_t port, const tls::pki::PemFiles& files)
        : port_(port),
          logs_(files.chain.parent_path()),
          peer_({"/usr/bin/python3", script().string(), "--port", std::to_string(port), "--control-port",
                 std::to_string(port + 1), "--cert", files.chain.string(), "--key", files.key.string()}) {}

    std::optional<std::string> waitListening() { return peer_.waitListening("127.0.0.1", port_); }

    // Has the connections from now on served with `behaviours` (one per
    // connection, the last one for all later ones, joined by ","); what
    // they carry goes to the log returned.
    Result<H2ScriptLog> serve(const std::string& behaviours) {
        const std::filesystem::path log =
            logs_ / ("h2." + std::to_string(port_) + "." + std::to_string(++scripts_) + ".log");
        Result<void> taken = tls::sendScript(uint16_t(port_ + 1), behaviours + " " + log.string());
        if (!taken) return taken.error();
        return H2ScriptLog(log);
    }

private:
    static std::filesystem::path script() {
        return std::filesystem::path(__FILE__).parent_path() / "scripted_h2_server.py";
    }

    uint16_t port_;
    std::filesystem::path logs_;
    int scripts_ = 0;
    Peer peer_;
};

}  // namespace client
