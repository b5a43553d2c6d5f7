// A request of the upstream client and the head of its response, as every
// protocol of the client sends and reads them. Neither knows the bytes on
// the wire: each protocol writes the request its own way and decides from
// its own rule whether the body comes gzip-encoded.
#pragma once

#include <cstdint>
#include <string>

#include "http/headers.h"

namespace http {

struct ClientRequest {
    std::string method = "GET";
    std::string scheme;     // "http" or "https"
    std::string authority;  // the "Host" value: host (ASCII) and port as the URL gave them
    std::string target;     // origin form, escaped
    HeaderMap fields;       // the request's own ("Authorization", "Referer")
    // Whether gzip is offered: the protocol then asks for it and decodes
    // what comes gzip-encoded.
    bool asksGzip = true;
};

struct ClientResponseHead {
    int status = 0;
    HeaderMap fields;
    int64_t contentLength = -1;  // -1 when unknown
    // The body comes gzip-encoded and is to be decoded as it is read.
    bool decodeGzip = false;
};

}  // namespace http
