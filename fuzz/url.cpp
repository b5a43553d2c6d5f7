// Any bytes as a URL, and as a reference resolved against a fixed base. A
// URL read, or resolved, must be written out as a text that reads back to
// the same text; forming its request target and address must not crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/url.h"

namespace {

void checkWrittenForm(const Result<client::Url>& url) {
    if (!url) return;
    const std::string written = client::urlText(*url);
    Result<client::Url> again = client::parseUrl(written);
    if (!again || client::urlText(*again) != written) abort();
    (void)client::requestTarget(*url);
    (void)client::refererText(*url);
    (void)client::targetAddress(*url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const client::Url base = *client::parseUrl("https://user:pw@api.example.com/a/b%2Fc/d;p?q#f");
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkWrittenForm(client::parseUrl(text));
    checkWrittenForm(client::resolveReference(base, text));
    return 0;
}
