// A request as the server hands it to a handler.
#pragma once

#include <cstdint>
#include <string>

#include "http/headers.h"
#include "http/target.h"

namespace http {

struct Request {
    std::string method;  // as sent, case kept
    std::string target;  // as sent
    RequestTarget url;
    int major = 1;
    int minor = 1;
    HeaderMap header;           // canonical names; "Host" is removed
    std::string host;           // the target's authority, else the first "Host"
    int64_t contentLength = 0;  // 0: no body; -1: chunked or unknown
    std::string remoteAddr;     // peer "host:port"

    bool atLeast(int maj, int min) const { return major > maj || (major == maj && minor >= min); }
};

}  // namespace http
