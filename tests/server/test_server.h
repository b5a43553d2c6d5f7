// A server on a loopback port with the tests' own route table, and a plain
// blocking client that sends exact bytes and reads until the server closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "net/listener.h"
#include "server/connection.h"
#include "server/routes.h"

namespace testing_server {

// Runs the accept loop and its connections on one background thread from construction to
// destruction; the route table passed in must outlive the server, since each connection is served
// against it.
class TestServer {
public:
    explicit TestServer(server::RouteTable& routes)
        : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        // Binding port 0 lets the system pick a free port, so the chosen one is read back for
        // clients.
        port_ = acceptor_.local_endpoint().port();
        acceptor_.non_blocking(true);
        asio::co_spawn(io_,
                       net::acceptLoop(acceptor_, "127.0.0.1",
                                       [&](int fd) {
                                           // Each accepted descriptor becomes an IPv4 socket
                                           // served by its own detached coroutine on io_.
                                           asio::ip::tcp::socket s(io_, asio::ip::tcp::v4(), fd);
                                           asio::co_spawn(io_, server::serveConnection(std::move(s), routes),
                                                          asio::detached);
                                       }),
                       [](std::exception_ptr, Error) {});
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TestServer() {
        // Stopping first makes run() return, so the join can finish.
        io_.stop();
        thread_.join();
    }
    uint16_t port() const { return port_; }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    uint16_t port_ = 0;
    std::thread thread_;
};

class Client {
public:
    explicit Client(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    }
    ~Client() { ::close(fd_); }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising
            // SIGPIPE; on any error or zero, the rest is left unsent.
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(size_t(n));
        }
    }
    // Half-closes the socket: the server sees end of input while replies can still be read.
    void shutdownSend() { ::shutdown(fd_, SHUT_WR); }

    // Reads until the server closes, or until nothing arrives for `quiet`.
    // `closed` tells which of the two ended it.
    std::string read(std::chrono::milliseconds quiet = std::chrono::milliseconds(3000)) {
        std::string got;
        closed = false;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            // On a timeout or a poll error, returns what has arrived and leaves closed false.
            if (::poll(&p, 1, int(quiet.count())) <= 0) return got;
            char buf[65536];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // Zero from recv is the server's close; an error is treated the same.
            if (n <= 0) {
                closed = true;
                return got;
            }
            got.append(buf, size_t(n));
        }
    }

    bool closed = false;

private:
    int fd_ = -1;
};

// Replaces each "Date" value with "D" so that replies compare exactly.
inline std::string withoutDates(const std::string& s) {
    // Built once; it matches a whole Date line in the fixed HTTP date form, ending in GMT and
    // CRLF.
    static const std::regex date("Date: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n");
    return std::regex_replace(s, date, "Date: D\r\n");
}

}  // namespace testing_server
