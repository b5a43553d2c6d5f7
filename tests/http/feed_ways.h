// The three ways every parser row is fed: whole, split in two at every
// offset, and one byte at a time. A way lists how many bytes of the input
// have arrived at each feed; the last entry is the whole input. A parser's
// runner turns a row's input and a way into an outcome text, and every way
// must give the row's expected outcome.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace testing_feed {

struct FeedWay {
    std::string name;
    std::vector<size_t> arrivals;
};

inline std::vector<size_t> byteByByte(size_t size) {
    std::vector<size_t> arrivals(size);
    for (size_t i = 0; i < size; ++i) arrivals[i] = i + 1;
    return arrivals;
}

inline std::vector<FeedWay> feedWays(size_t size) {
    std::vector<FeedWay> ways{{"whole", {size}}};
    for (size_t at = 1; at < size; ++at) ways.push_back({"split at " + std::to_string(at), {at, size}});
    if (size > 1) ways.push_back({"byte by byte", byteByByte(size)});
    return ways;
}

// Reports the first way that differs from `expected`, naming the row.
template <class Run>
void expectEveryWay(std::string_view name, std::string_view input, const std::string& expected, Run run) {
    for (const FeedWay& way : feedWays(input.size())) {
        const std::string got = run(input, way.arrivals);
        EXPECT_EQ(got, expected) << name << " (" << way.name << ")";
        if (got != expected) return;
    }
}

// Names a parser's status; not every parser has `data`.
template <class Status>
const char* statusName(Status s) {
    if constexpr (requires { Status::data; }) {
        if (s == Status::data) return "data";
    }
    switch (s) {
    case Status::needMore: return "needMore";
    case Status::done: return "done";
    case Status::failed: return "failed";
    default: return "?";
    }
}

// The runner of a body decoder, whose feed(in, atEnd, used, piece) hands
// out the payload in pieces: each feed starts at the first byte not yet
// used, and the input ends with the last arrival when `ends`. The outcome
// names the last status, the bytes used (framing included) and the payload.
template <class Status, class Feed>
std::string decodeBody(std::string_view input, const std::vector<size_t>& arrivals, bool ends, Feed feed) {
    std::string payload;
    size_t pos = 0;
    Status status = Status::needMore;
    for (const size_t arrived : arrivals) {
        do {
            size_t used = 0;
            std::string_view piece;
            status = feed(input.substr(pos, arrived - pos), ends && arrived == input.size(), used, piece);
            pos += used;
            if (status == Status::data) payload += piece;
        } while (status == Status::data);
        if (status != Status::needMore) break;
    }
    return std::string(statusName(status)) + " used=" + std::to_string(pos) + " body=" + payload;
}

}  // namespace testing_feed
