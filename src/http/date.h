#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// IMF-fixdate, always 29 bytes: "Sun, 06 Dec 2026 08:49:37 GMT".
constexpr size_t httpDateSize = 29;
void formatHttpDate(int64_t unixSeconds, char out[httpDateSize]);
std::string httpDate(int64_t unixSeconds);
// Seconds since the epoch from the precise clock: a coarse one can lag a
// second's start by a few milliseconds.
int64_t wallClockSeconds();
// The time `clock` tells as IMF-fixdate. The text is formatted again
// whenever the second differs from the one last formatted on this thread.
std::string_view currentHttpDate(int64_t (*clock)() = wallClockSeconds);

// Reads a request field's date in the three forms of RFC 7231 section
// 7.1.1.1, tried in order: IMF-fixdate, RFC 850, asctime. Seconds since the
// epoch in UTC, or nothing when the text is none of them.
std::optional<int64_t> parseHttpDate(std::string_view text);

}  // namespace http
