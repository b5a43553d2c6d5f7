/*
 * Tests readInto and readArrivedInto against ScriptedStream, a Stream that hands out pieces of a
 * script. readOnce runs one readInto on its own io_context and turns the Result into text. The
 * stream's reads and rooms fields show how many reads reached it and how much room each offered.
 */
#include "net/buffered_read.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstring>
#include <deque>
#include <optional>
#include <string>

namespace net {
namespace {

// Gives one scripted piece a read, with or without waiting; a failure
// when the script says so, the end when it has run out. It counts the
// reads it was asked for and notes the room each had.
class ScriptedStream final : public Stream {
public:
    ScriptedStream(asio::any_io_executor ex, std::deque<std::string> pieces) : ex_(ex), pieces_(std::move(pieces)) {}

    asio::any_io_executor executor() override { return ex_; }
    asio::awaitable<Result<size_t>> readSome(std::span<char> into) override { co_return take(into); }
    asio::awaitable<Result<void>> write(std::span<const asio::const_buffer>) override { co_return Result<void>(); }
    asio::awaitable<void> waitReadable() override { co_return; }
    size_t readArrived(std::span<char> into) override {
        const Result<size_t> n = take(into);
        return n ? *n : 0;
    }
    void cancel() override {}
    void shutdownSend() override {}
    void close() override {}

    int reads = 0;
    std::string rooms;  // each read's room, comma after each

private:
    // Both read paths share this step. A piece longer than the room is split and its rest is put
    // back at the front. An exhausted script reads as 0, the end, and a "!" piece reads as a
    // failure.
    Result<size_t> take(std::span<char> into) {
        ++reads;
        rooms += std::to_string(into.size()) + ",";
        if (pieces_.empty()) return size_t(0);
        std::string piece = std::move(pieces_.front());
        pieces_.pop_front();
        if (piece == "!") return failure("read failed");
        const size_t n = std::min(into.size(), piece.size());
        std::memcpy(into.data(), piece.data(), n);
        if (n < piece.size()) pieces_.push_front(piece.substr(n));
        return n;
    }

    asio::any_io_executor ex_;
    std::deque<std::string> pieces_;
};

std::string outcome(const Result<size_t>& r) { return r ? std::to_string(*r) : "failed: " + r.error().text; }

// Runs readInto to its end; the test's streams never wait.
std::string readOnce(ScriptedStream& stream, InputBuffer& in, size_t most = SIZE_MAX) {
    asio::io_context io;
    std::optional<Result<size_t>> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await readInto(stream, in, most); }, asio::detached);
    // The stream never waits, so run returns only once the coroutine has stored its outcome.
    io.run();
    return outcome(*got);
}

// The limit caps the first read at 5. The second read is offered the 3 bytes left of the 8, so the
// buffer did not grow while it still had room.
TEST(ReadInto, ReadsIntoTheRoomAtMostAsAsked) {
    asio::io_context io;
    ScriptedStream stream(io.get_executor(), {"hello world"});
    InputBuffer in({8, 64});
    EXPECT_EQ(readOnce(stream, in, 5), "5");
    EXPECT_EQ(readOnce(stream, in), "3");
    EXPECT_EQ(in.pending(), "hello wo");
    EXPECT_EQ(stream.rooms, "5,3,");
    EXPECT_FALSE(in.ended());
}

// After a read returns 0 the buffer is marked ended. Later readInto and readArrivedInto calls then
// answer 0 without reaching the stream, so reads stays at 2.
TEST(ReadInto, TheEndIsKeptAndNotReadAgain) {
    asio::io_context io;
    ScriptedStream stream(io.get_executor(), {"ab"});
    InputBuffer in({8, 64});
    EXPECT_EQ(readOnce(stream, in), "2");
    EXPECT_EQ(readOnce(stream, in), "0");
    EXPECT_TRUE(in.ended());
    EXPECT_EQ(readOnce(stream, in), "0");
    EXPECT_EQ(readArrivedInto(stream, in), 0u);
    EXPECT_EQ(stream.reads, 2);
    EXPECT_EQ(in.pending(), "ab");
}

// A stream failure passes through without marking the end. With 4 of 4 bytes held, readInto fails
// by itself and makes no third stream read.
TEST(ReadInto, FailuresPassAndAFullBufferIsNotRead) {
    asio::io_context io;
    ScriptedStream stream(io.get_executor(), {"!", "abcd", "e"});
    InputBuffer in({4, 4});
    EXPECT_EQ(readOnce(stream, in), "failed: read failed");
    EXPECT_FALSE(in.ended());
    EXPECT_EQ(readOnce(stream, in), "4");
    EXPECT_EQ(readOnce(stream, in), "failed: net: input buffer full at 4 bytes");
    EXPECT_EQ(stream.reads, 2);
}

// The room of 2 fills first, and the next call still finds room for the last byte. An empty script
// gives 0 here but, unlike readInto, does not set ended.
TEST(ReadArrivedInto, TakesWhatCameWithoutMarkingTheEnd) {
    asio::io_context io;
    ScriptedStream stream(io.get_executor(), {"abc"});
    InputBuffer in({2, 64});
    EXPECT_EQ(readArrivedInto(stream, in), 2u);
    EXPECT_EQ(readArrivedInto(stream, in), 1u);
    EXPECT_EQ(readArrivedInto(stream, in), 0u);
    EXPECT_FALSE(in.ended());
    EXPECT_EQ(in.pending(), "abc");
}

}  // namespace
}  // namespace net
