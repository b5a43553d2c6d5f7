#include "os/system_message.h"

#include <cstring>

#include "base/ascii.h"

namespace {

// strerror_r comes in two kinds: the GNU one returns the text, the POSIX
// one fills the buffer and returns 0 or an error number.
[[maybe_unused]] const char* messageOf(const char* gnuResult, const char*) { return gnuResult; }
[[maybe_unused]] const char* messageOf(int posixResult, const char* buffer) {
    return posixResult == 0 ? buffer : "unknown error";
}

}  // namespace

std::string systemMessage(int errnum) {
    char buffer[256] = "";
    std::string text = messageOf(strerror_r(errnum, buffer, sizeof buffer), buffer);
    if (!text.empty()) text[0] = asciiLower(text[0]);
    return text;
}
