// Any bytes as a request target, read as for GET and for CONNECT. An
// accepted origin-form target must give a request URI that reads back to the
// same decoded path and query.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (std::string_view method : {"GET", "CONNECT"}) {
        Result<http::RequestTarget> target = http::parseRequestTarget(method, text);
        if (!target) continue;
        const std::string uri = http::requestURI(*target);
        if (!target->sentPath.starts_with('/')) continue;
        Result<http::RequestTarget> again = http::parseRequestTarget("GET", uri);
        if (!again || again->path != target->path || again->query != target->query) abort();
    }
    return 0;
}
