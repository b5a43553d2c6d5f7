/*
 * Tests how the Resolver treats IP literals and host names. Literals are answered without any
 * lookup call. Overlapping resolves of one name share one lookup, whose answer each waiter
 * receives on its own thread, and nothing is kept afterwards. The tests open GatedResolver's
 * lookup gate only after the resolves they need have started, and they read its per-name call
 * counts. Failure texts for getaddrinfo return codes and one real getaddrinfo call are checked as
 * well.
 */
#include "net/resolver.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <thread>
#include <vector>

#include "gated_lookup.h"

namespace {

using namespace asio::experimental::awaitable_operators;

// Addresses from the documentation ranges, in the order the joined text expects.
const net::Addresses answer = {asio::ip::make_address("2001:db8::1"), asio::ip::make_address("192.0.2.1")};

// What one resolve call saw.
struct Outcome {
    std::string text;  // the addresses, or the failure
    std::thread::id resumedOn;
};

std::string textOf(const Result<net::Addresses>& r) {
    if (!r) return r.error().text;
    std::string text;
    for (const asio::ip::address& a : *r) text += (text.empty() ? "" : " ") + a.to_string();
    return text;
}

void startResolve(asio::io_context& io, net::Resolver& resolver, std::string host, Outcome& out) {
    asio::co_spawn(
        io,
        [&resolver, host, &out]() -> asio::awaitable<void> {
            Result<net::Addresses> r = co_await resolver.resolve(host);
            out = {textOf(r), std::this_thread::get_id()};
        },
        asio::detached);
}

TEST(IpLiteral, NeedsNoLookup) {
    struct Row {
        const char* host;
        const char* address;  // nullptr: a name to look up
    };
    // clang-format off
    const Row rows[] = {
        {"192.0.2.1", "192.0.2.1"}, {"::1", "::1"},           {"[2001:db8::1]", "2001:db8::1"},
        {"fe80::1%lo", "fe80::1%lo"}, {"[fe80::1%lo]", "fe80::1%lo"}, {"[192.0.2.1]", nullptr},
        {"192.0.2", nullptr},       {"localhost", nullptr},   {"[::1", nullptr},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.host);
        // Brackets count only around an IPv6 address and must close, and a zone suffix such as %lo
        // is kept. A three-part dotted address and a name give no literal.
        std::optional<asio::ip::address> a = net::ipLiteral(r.host);
        ASSERT_EQ(a.has_value(), r.address != nullptr);
        if (a) {
            EXPECT_EQ(a->to_string(), r.address);
        }
    }

    GatedResolver gated;
    gated.lookup.open();
    asio::io_context io;
    Outcome literal;
    startResolve(io, gated.resolver, "[2001:db8::1]", literal);
    io.run();
    EXPECT_EQ(literal.text, "2001:db8::1");
    // The bracketed literal was answered with no lookup call, even though the gate was open.
    EXPECT_EQ(gated.lookup.calls("[2001:db8::1]"), 0);
}

TEST(Resolver, OverlappingLookupsOfOneNameShareOneCall) {
    GatedResolver gated(answer);
    asio::io_context io;
    std::vector<Outcome> same(5);
    Outcome other;
    for (Outcome& out : same) startResolve(io, gated.resolver, "a.test", out);
    startResolve(io, gated.resolver, "b.test", other);
    io.poll();  // every call now waits for its answer
    gated.lookup.open();
    io.run();

    // Five overlapping resolves of a.test made one lookup call; b.test got its own.
    EXPECT_EQ(gated.lookup.calls("a.test"), 1);
    EXPECT_EQ(gated.lookup.calls("b.test"), 1);
    for (const Outcome& out : same) {
        EXPECT_EQ(out.text, "2001:db8::1 192.0.2.1");
        // On the waiter's own thread, not the lookup's.
        EXPECT_EQ(out.resumedOn, std::this_thread::get_id());
    }
    EXPECT_EQ(other.text, "2001:db8::1 192.0.2.1");

    // Nothing is kept: a lookup after the answer asks again.
    Outcome later;
    startResolve(io, gated.resolver, "a.test", later);
    // run returned once its work ran out, so restart is needed before running again.
    io.restart();
    io.run();
    EXPECT_EQ(later.text, "2001:db8::1 192.0.2.1");
    EXPECT_EQ(gated.lookup.calls("a.test"), 2);
}

TEST(Resolver, AWaiterThatGivesUpLeavesTheAnswerToTheOthers) {
    GatedResolver gated(answer);
    asio::io_context io;
    bool gaveUp = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // The timer is already due, so the || race ends on the timer's branch and the resolve
            // branch is cancelled.
            asio::steady_timer now(io, std::chrono::steady_clock::now());
            std::variant<Result<net::Addresses>, std::monostate> r =
                co_await (gated.resolver.resolve("a.test") || now.async_wait(asio::use_awaitable));
            gaveUp = r.index() == 1;
        },
        asio::detached);
    Outcome stays;
    startResolve(io, gated.resolver, "a.test", stays);
    while (!gaveUp) io.run_one();
    gated.lookup.open();
    io.run();

    EXPECT_EQ(stays.text, "2001:db8::1 192.0.2.1");
    // The cancelled waiter's leaving neither started a second lookup nor kept the other waiter
    // from its answer.
    EXPECT_EQ(gated.lookup.calls("a.test"), 1);
}

TEST(LookupFailure, TextsByReturnCode) {
    struct Row {
        int code, errnum;
        const char* text;
    };
    const Row rows[] = {
        {EAI_NONAME, 0, "lookup h.test: no such host"},
        {EAI_NODATA, 0, "lookup h.test: no such host"},
        {EAI_AGAIN, 0, "lookup h.test: getaddrinfo: temporary failure in name resolution"},
        {EAI_FAIL, 0, "lookup h.test: getaddrinfo: non-recoverable failure in name resolution"},
        {EAI_SYSTEM, EMFILE, "lookup h.test: getaddrinfo: too many open files"},
    };
    // EAI_NONAME and EAI_NODATA both read as no such host; for EAI_SYSTEM the text comes from
    // errnum instead of the return code.
    for (const Row& r : rows) EXPECT_EQ(net::lookupFailure("h.test", r.code, r.errnum).text, r.text);
}

TEST(SystemLookup, AsksGetaddrinfo) {
    EXPECT_EQ(textOf(net::systemLookup("127.0.0.1")), "127.0.0.1");
    // The C library refuses a name with a blank without asking a name
    // server, so the answer is the same with or without a network.
    EXPECT_EQ(textOf(net::systemLookup("no such.invalid")), "lookup no such.invalid: no such host");
}

}  // namespace
