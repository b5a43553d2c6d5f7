#include "client/dial_race.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>

namespace client {
namespace {

using Outcome = Result<std::shared_ptr<Exchange>>;

// A wait cancelled before either side came ends with a failure, and the
// race is over: a dial that ends later loses, so its connection goes to
// the pool.
TEST(DialRace, AWaitCancelledEndsTheRace) {
    asio::io_context io;
    auto race = std::make_shared<DialRace>(io.get_executor());
    race->keepAlive_ = race;
    asio::cancellation_signal cancel;
    std::optional<Outcome> got;
    asio::co_spawn(io, race->wait(),
                   asio::bind_cancellation_slot(
                       cancel.slot(), [&](std::exception_ptr, Outcome outcome) { got = std::move(outcome); }));
    io.poll();
    ASSERT_FALSE(got.has_value());
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(got->error().text, "operation was canceled");
    EXPECT_FALSE(race->settle(failure("dial tcp: late")));
}

// Without a cancel the first outcome wins.
TEST(DialRace, TheFirstOutcomeWins) {
    asio::io_context io;
    auto race = std::make_shared<DialRace>(io.get_executor());
    race->keepAlive_ = race;
    std::optional<Outcome> got;
    asio::co_spawn(io, race->wait(), [&](std::exception_ptr, Outcome outcome) { got = std::move(outcome); });
    io.poll();
    EXPECT_TRUE(race->settle(failure("dial tcp: refused")));
    EXPECT_FALSE(race->settle(failure("second")));
    io.run();
    ASSERT_TRUE(got.has_value() && !got->ok());
    EXPECT_EQ(got->error().text, "dial tcp: refused");
}

}  // namespace
}  // namespace client
