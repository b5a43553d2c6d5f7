// The request target of a request line, split into the parts the router,
// the file service and the relay use.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace http {

struct RequestTarget {
    std::string scheme;     // absolute form only, without ":"
    std::string authority;  // as sent, user information included
    std::string host;       // the authority without user information
    std::string sentPath;   // the path exactly as sent
    std::string path;       // sentPath with every %XX replaced by its byte
    std::string query;      // from the first "?" on, as sent; "" when none

    bool absolute() const { return !scheme.empty(); }
    // The query without its "?".
    std::string_view rawQuery() const { return query.empty() ? std::string_view() : std::string_view(query).substr(1); }
};

// Splits a request target. For CONNECT a target not beginning with "/" is
// read as an authority. Refused (with a short internal text): an empty
// target, one that neither begins with "/" nor has a scheme, a control byte
// (00-1F, 7F), a bad "%" escape in the path, an unreadable authority.
Result<RequestTarget> parseRequestTarget(std::string_view method, std::string_view target);

// %XX escapes decoded; only for text in which every "%" starts one.
std::string decodeEscapes(std::string_view s);

// Every byte other than A-Z a-z 0-9 - _ . ~ $ & + , / : ; = @ becomes %XX
// (upper-case hex).
std::string escapePath(std::string_view decoded);
void appendEscapedPath(std::string& out, std::string_view decoded);

// The path as sent when every byte of it is allowed there, else the decoded
// path escaped anew; then the query part as sent.
std::string requestURI(const RequestTarget& target);

}  // namespace http
