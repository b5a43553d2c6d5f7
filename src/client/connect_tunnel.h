// The client side of a tunnel through an HTTP proxy, without I/O: it hands
// out the CONNECT request for a target address and reads the proxy's answer
// head from what it is fed, with the response reader (response_reader.h)
// and its limit on the size of a head. A 200 opens the tunnel; any other
// status fails with its reason phrase alone (tunnelAnswer); an answer that
// cannot be read fails with the reader's text ("EOF", "unexpected EOF", the
// head that is too large, the malformed line).
//
// It consumes no byte past the answer's head: whatever follows belongs to
// the tunnel, and the driver must hand it on. It sends no body and reads
// none: the body of a refusal goes with the closed connection.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "client/response_reader.h"

namespace client {

class ConnectTunnel {
public:
    enum class Status { needMore, done, failed };

    // `address` is the target's host:port as the CONNECT names it;
    // `proxyAuthorization` is "Basic ..." for a proxy with credentials, else
    // empty.
    ConnectTunnel(std::string_view address, std::string_view proxyAuthorization, size_t headLimit = kMaxResponseHead);

    // The CONNECT request until it has been written whole, then nothing.
    std::string_view output() const { return output_; }
    void written() { output_.clear(); }

    // Consumes whole lines of the answer's head from the front of `in` and
    // tells in `used` how many bytes; the rest must be fed again with more.
    // `atEnd` says the stream has ended after `in`. Once done, the bytes of
    // `in` after `used` are the tunnel's. Gives needMore also while output()
    // waits to be written.
    Status feed(std::string_view in, bool atEnd, size_t& used);

    // The failure, once feed() has given failed.
    const Error& error() const { return error_; }

private:
    Status status_ = Status::needMore;
    std::string output_;
    ResponseReader reader_;
    ResponseHead head_;
    Error error_;
};

}  // namespace client
