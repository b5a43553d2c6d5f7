// The client side of a SOCKS5 CONNECT (RFC 1928) with username/password
// authentication (RFC 1929), without I/O. It hands out the bytes to write
// (greeting, sub-negotiation, connect request) and reads the proxy's
// replies from what it is fed, one whole item at a time. Failures are
// values with the text the user sees; failurePrefix() names the current
// step for a driver whose write or read failed.
//
// It offers only "no authentication" and, with credentials, the
// username/password method; it drops the bound address the proxy reports.
// It reads no byte past the connect reply: wanted() tells how many more
// bytes surely belong to it, so a driver that reads no more than that
// leaves the tunnel's first bytes in the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/byte_reader.h"
#include "base/result.h"

namespace client {

class Socks5Handshake {
public:
    enum class Status { needMore, done, failed };

    // A user name of 1 to 255 bytes with a password of at most 255 bytes
    // is offered; other credentials count as none.
    struct Credentials {
        std::string user, password;
    };

    // `proxy` is the proxy's address as failure texts show it; `host` (a
    // name or an IP literal without brackets) and `port` (decimal digits, as
    // the URL wrote them) are the target. A target that no connect request
    // can carry fails at once, before anything is written, naming the port
    // as it was given.
    Socks5Handshake(std::string proxy, std::string host, std::string_view port, Credentials credentials = {});

    // The bytes to write now, before anything more is read; empty while a
    // reply is awaited and once the handshake has ended.
    std::string_view output() const { return output_; }
    // The output has been written whole.
    void written();

    // Consumes whole reply items from the front of `in` and tells in `used`
    // how many bytes; the rest must be fed again with more. `atEnd` says
    // the stream has ended after `in`. Gives needMore also while output()
    // waits to be written.
    Status feed(std::string_view in, bool atEnd, size_t& used);

    // How many more bytes surely belong to the reply being read, counted
    // from the first byte not yet used; 0 while nothing is to be read.
    size_t wanted() const;

    // The start of the failure text for a write or read of the current
    // step that failed, to be followed by the cause: "proxy: failed to
    // write greeting to SOCKS5 proxy at 10.0.0.1:1080: ".
    std::string failurePrefix() const;

    // The failure, once feed() has given failed.
    const Error& error() const { return error_; }
    bool failed() const { return state_ == State::failed; }

private:
    enum class State {
        sendGreeting,
        expectMethod,
        sendAuthentication,
        expectAuthenticationReply,
        sendConnect,
        expectConnectReply,
        expectDomainLength,
        expectAddress,
        expectPort,
        done,
        failed,
    };

    size_t itemSize() const;
    void read(ByteReader& item);
    void readMethod(ByteReader& item);
    void readConnectReply(ByteReader& item);
    void startAuthentication();
    void startConnect();
    void fail(Error error);
    std::string atProxy() const { return "SOCKS5 proxy at " + proxy_; }

    State state_ = State::sendGreeting;
    std::string proxy_;
    Credentials credentials_;
    bool offersPassword_ = false;
    std::string connectRequest_;
    std::string output_;
    size_t addressSize_ = 0;
    Error error_;
};

}  // namespace client
