// What the peers of a test write down, read back; and the part of their
// nginx configurations that every test shares.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace client {

// A file that a peer appends lines to: its lines holding `needle`, waited
// for until there is one, since a peer writes its log just after its answer
// went out.
inline std::vector<std::string> linesWith(const std::filesystem::path& file, const std::string& needle) {
    std::vector<std::string> found;
    for (int tries = 0; tries < 1000 && found.empty(); ++tries) {
        if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);)
            if (line.find(needle) != std::string::npos) found.push_back(line);
    }
    return found;
}

// The first `count` "|"-separated fields of the first line holding
// `needle`, as linesWith finds it; empty ones when there is no such line.
inline std::vector<std::string> loggedFields(const std::filesystem::path& file, const std::string& needle,
                                             size_t count) {
    const std::vector<std::string> lines = linesWith(file, needle);
    std::vector<std::string> fields;
    std::istringstream in(lines.empty() ? "" : lines.front());
    for (std::string field; std::getline(in, field, '|');) fields.push_back(field);
    fields.resize(count);
    return fields;
}

// An nginx configuration up to the inside of its http block: one worker in
// the foreground, its pid, error log and temporary files in `dir`, and its
// access log in dir/access.log, each line as `logFormat` says.
inline std::string nginxHttpHead(const std::string& dir, std::string_view logFormat) {
    // Workers run as root so that the temp dir's modes never matter.
    // clang-format off
    return "user root;\ndaemon off;\nworker_processes 1;\n"
           "pid " + dir + "/nginx.pid;\nerror_log " + dir + "/error.log;\n"
           "events { worker_connections 64; }\n"
           "http {\n"
           "  client_body_temp_path " + dir + "/body;\n  proxy_temp_path " + dir + "/proxy;\n"
           "  fastcgi_temp_path " + dir + "/fastcgi;\n  uwsgi_temp_path " + dir + "/uwsgi;\n"
           "  scgi_temp_path " + dir + "/scgi;\n"
           "  log_format peer '" + std::string(logFormat) + "';\n"
           "  access_log " + dir + "/access.log peer;\n";
    // clang-format on
}

}  // namespace client
