// Any bytes as a date field. An accepted date must be written and read back
// to the same second; an IMF-fixdate must be written back as it came, apart
// from the day name, which reading does not check against the date.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/date.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<int64_t> seconds = http::parseHttpDate(text);
    if (!seconds) return 0;
    char out[http::httpDateSize];
    http::formatHttpDate(*seconds, out);
    const std::string_view written(out, sizeof out);
    if (http::parseHttpDate(written) != seconds) abort();
    const bool imfFixdate = text.size() == http::httpDateSize && text[3] == ',';
    if (imfFixdate && written.substr(3) != text.substr(3)) abort();
    return 0;
}
