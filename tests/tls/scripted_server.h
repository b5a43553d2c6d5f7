// The scripted TLS server beside this file (scripted_tls_server.py) as a
// peer of a test: started with one fault on a loopback port, ended with
// the object, and read back through its log.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../client/peer_process.h"
#include "test_pki.h"

namespace tls {

class ScriptedServer {
public:
    // `files` hold an RSA leaf (the server signs with rsa_pkcs1_sha256).
    ScriptedServer(const std::string& fault, uint16_t port, const pki::PemFiles& files)
        : port_(port),
          log_(files.chain.parent_path() / (fault + "." + std::to_string(port) + ".jsonl")),
          peer_({"python3", script().string(), "--port", std::to_string(port), "--cert", files.chain.string(),
                 "--key", files.key.string(), "--fault", fault, "--log", log_.string()}) {}

    std::optional<std::string> waitListening() { return peer_.waitListening("127.0.0.1", port_); }

    // What the server met on the connection, once that has ended:
    // "alert LEVEL DESCRIPTION", "client_certificate HEX" (the message's
    // body) and "client_finished true|false", in order; "no end" after it
    // if the connection never ended.
    std::vector<std::string> seen() const {
        static const std::regex alertLine(R"re("event": "alert", "level": (\d+), "description": (\d+))re");
        static const std::regex certificateLine(R"re("event": "client_certificate", "hex": "([0-9a-f]*)")re");
        static const std::regex finishedLine(R"re("event": "client_finished", "ok": (true|false))re");
        for (int tries = 0; tries < 2000; ++tries) {
            std::vector<std::string> met;
            std::ifstream in(log_);
            for (std::string line; std::getline(in, line);) {
                std::smatch m;
                if (std::regex_search(line, m, alertLine)) met.push_back("alert " + m[1].str() + " " + m[2].str());
                else if (std::regex_search(line, m, certificateLine)) met.push_back("client_certificate " + m[1].str());
                else if (std::regex_search(line, m, finishedLine)) met.push_back("client_finished " + m[1].str());
                else if (line.find(R"("event": "end")") != std::string::npos) return met;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {"no end"};
    }

private:
    static std::filesystem::path script() {
        return std::filesystem::path(__FILE__).parent_path() / "scripted_tls_server.py";
    }

    uint16_t port_;
    std::filesystem::path log_;
    client::Peer peer_;
};

}  // namespace tls
