/*
 * Tests the accept loop's back-off delay. It also tests that the loop, given a backlog of waiting
 * connections, lets other work queued on the same io_context run before it has accepted them all.
 */
#include "net/listener.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <memory>
#include <vector>

namespace {

using std::chrono::milliseconds;

TEST(AcceptDelay, DoublesFrom5msUpTo1s) {
    struct Row {
        int previous, next;
        const char* text;
    };
    const Row rows[] = {
        {0, 5, "5ms"}, {5, 10, "10ms"}, {320, 640, "640ms"}, {640, 1000, "1s"}, {1000, 1000, "1s"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.previous);
        // Each delay doubles the one before, starting at 5ms from 0 and capped at 1000: 640 would
        // double to 1280, so it gives 1s.
        milliseconds next = net::nextAcceptDelay(milliseconds(r.previous));
        EXPECT_EQ(next.count(), r.next);
        EXPECT_EQ(net::delayText(next), r.text);
    }
}

// Fewer than the smallest listen backlog Linux may give (128), so every
// client's connect completes before anything is accepted.
constexpr int waitingClients = 100;

TEST(AcceptLoop, OtherWorkRunsWhileConnectionsKeepArriving) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.non_blocking(true);
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> clients;
    // io is not run yet, so these connects complete into the listen backlog and all 100 wait for
    // the loop.
    for (int i = 0; i < waitingClients; ++i) {
        clients.push_back(std::make_unique<asio::ip::tcp::socket>(io));
        clients.back()->connect(acceptor.local_endpoint());
    }

    int accepted = 0;
    int acceptedWhenProbed = -1;
    asio::co_spawn(io,
                   net::acceptLoop(acceptor, "127.0.0.1",
                                   [&](int fd) {
                                       ::close(fd);
                                       // Work queued on the same thread while the loop has more to accept.
                                       if (++accepted == 1) asio::post(io, [&] { acceptedWhenProbed = accepted; });
                                   }),
                   asio::detached);
    while (accepted < waitingClients || acceptedWhenProbed < 0) io.run_one();

    // The probe posted at the first accept ran before the hundredth accept, so the loop gave up
    // the thread between accepts.
    EXPECT_LT(acceptedWhenProbed, waitingClients);
}

}  // namespace
