/*
 * Drives the client side of a SOCKS5 handshake as a state machine that knows no socket. Each send
 * state leaves bytes in `output_`, and written() moves to the matching expect state. feed() then
 * cuts the proxy's bytes into fixed-size items by state and hands each to read(). The steps run
 * greeting, method choice, an optional username/password exchange, the connect request, and its
 * reply, whose bound address and port are consumed and not kept. fail stores the error, clears the
 * output and stops everything.
 */
#include "client/socks5.h"

#include <array>

#include "base/byte_writer.h"
#include "client/url.h"
#include "http/host_port.h"

namespace client {

namespace {

// Wire values: the protocol version, method numbers, the username/password exchange's version, the
// connect command and address types.
constexpr uint8_t version = 5;
constexpr uint8_t noAuthentication = 0;
constexpr uint8_t usernamePassword = 2;
constexpr uint8_t noAcceptableMethod = 255;
constexpr uint8_t passwordVersion = 1;
constexpr uint8_t connectCommand = 1;
constexpr uint8_t ipv4Address = 1;
constexpr uint8_t domainName = 3;
constexpr uint8_t ipv6Address = 4;

// The reply codes of RFC 1928 by number; 0 is success.
constexpr std::array<std::string_view, 9> replyTexts{
    "",
    "general failure",
    "connection forbidden",
    "network unreachable",
    "host unreachable",
    "connection refused",
    "TTL expired",
    "command not supported",
    "address type not supported",
};

// The connect request: an IP literal as its bytes, any other host as a
// name for the proxy to resolve. Empty when the name is too long for its
// length byte.
std::string connectRequest(const std::string& host, uint16_t port) {
    std::string out;
    ByteWriter w(out);
    w.u8(version);
    w.u8(connectCommand);
    w.u8(0);
    if (const std::optional<http::IpAddress> ip = http::parseIpAddress(host)) {
        w.u8(ip->v6 ? ipv6Address : ipv4Address);
        w.bytes(ip->view());
    } else {
        w.u8(domainName);
        w.block8([&] { w.bytes(host); });
    }
    w.u16(port);
    return out;
}

}  // namespace

Socks5Handshake::Socks5Handshake(std::string proxy, std::string host, std::string_view port, Credentials credentials)
    : proxy_(std::move(proxy)) {
    // An unreadable port stands in as 0 only to build the request; the length check comes first,
    // so a name that is too long is reported before a bad port.
    const std::optional<uint16_t> number = portNumber(port);
    connectRequest_ = connectRequest(host, number.value_or(0));
    if (connectRequest_.empty()) {
        fail(failure("proxy: destination hostname too long: " + host));
        return;
    }
    if (!number || *number == 0) {
        fail(failure("proxy: port number out of range: " + std::string(port)));
        return;
    }

    // The password method is offered only with a non-empty user, and only when each field fits the
    // 255 that one length byte allows; otherwise only no authentication is offered.
    offersPassword_ = !credentials.user.empty() && credentials.user.size() <= 255 && credentials.password.size() <= 255;
    // A proxy that picks the password method unoffered gets empty ones.
    if (offersPassword_) credentials_ = std::move(credentials);
    // With credentials the greeting is 5, 2, 0, 2; without them it is 5, 1, 0.
    output_ = {char(version), char(offersPassword_ ? 2 : 1), char(noAuthentication)};
    if (offersPassword_) output_ += char(usernamePassword);
}

// Called once the pending bytes are sent; in the other states it only clears them.
void Socks5Handshake::written() {
    output_.clear();
    if (state_ == State::sendGreeting) state_ = State::expectMethod;
    else if (state_ == State::sendAuthentication) state_ = State::expectAuthenticationReply;
    else if (state_ == State::sendConnect) state_ = State::expectConnectReply;
}

// Version and method; version and status; version, code, reserved and type; a length byte; the
// address. Send states, `done` and `failed` give 0, which stops feed's loop.
size_t Socks5Handshake::itemSize() const {
    switch (state_) {
    case State::expectMethod:
    case State::expectAuthenticationReply:
    case State::expectPort: return 2;
    case State::expectConnectReply: return 4;
    case State::expectDomainLength: return 1;
    case State::expectAddress: return addressSize_;
    default: return 0;
    }
}

// A domain of length 0 gives an address item of 0 bytes; counting the port keeps wanted above 0,
// so that empty item is still read and the state advances.
size_t Socks5Handshake::wanted() const { return state_ == State::expectAddress ? addressSize_ + 2 : itemSize(); }

Socks5Handshake::Status Socks5Handshake::feed(std::string_view in, bool atEnd, size_t& used) {
    used = 0;
    while (wanted() > 0) {
        const size_t size = itemSize();
        // A partial item is left unconsumed; `used` only ever counts whole items.
        if (in.size() - used < size) {
            if (!atEnd) return Status::needMore;
            // "EOF" when the input ran out exactly at an item boundary, else "unexpected EOF"; the
            // prefix names the step in progress.
            fail(peerFailure(failurePrefix() + (used == in.size() ? "EOF" : "unexpected EOF")));
            break;
        }
        ByteReader item(in.substr(used, size));
        used += size;
        // read can move to a send state or to `failed`; both make wanted 0, and a send state
        // returns needMore so the caller writes the new output.
        read(item);
    }
    if (state_ == State::done) return Status::done;
    return state_ == State::failed ? Status::failed : Status::needMore;
}

void Socks5Handshake::read(ByteReader& item) {
    switch (state_) {
    case State::expectMethod: readMethod(item); break;
    case State::expectAuthenticationReply:
        item.u8();  // the sub-negotiation's version, which nothing depends on
        if (item.u8() != 0) fail(peerFailure("proxy: " + atProxy() + " rejected username/password"));
        else startConnect();
        break;
    case State::expectConnectReply: readConnectReply(item); break;
    case State::expectDomainLength:
        addressSize_ = item.u8();
        state_ = State::expectAddress;
        break;
    // The bound address and port are consumed only to get past them.
    case State::expectAddress: state_ = State::expectPort; break;
    case State::expectPort: state_ = State::done; break;
    default: break;
    }
}

void Socks5Handshake::readMethod(ByteReader& item) {
    const uint8_t replyVersion = item.u8();
    const uint8_t method = item.u8();
    // A method of 2 starts the password exchange even if it was not offered; any other value but
    // 255 goes straight on as no authentication.
    if (replyVersion != version) {
        fail(peerFailure("proxy: " + atProxy() + " has unexpected version " + std::to_string(replyVersion)));
    } else if (method == noAcceptableMethod) {
        fail(peerFailure("proxy: " + atProxy() + " requires authentication"));
    } else if (method == usernamePassword) {
        startAuthentication();
    } else {
        startConnect();
    }
}

void Socks5Handshake::readConnectReply(ByteReader& item) {
    item.u8();  // the reply's version, which nothing depends on
    const uint8_t code = item.u8();
    item.u8();  // reserved
    const uint8_t type = item.u8();
    if (code != 0) {
        // Codes 9 and above get "unknown error"; the ProtocolCode carries the number either way.
        const std::string_view text = code < replyTexts.size() ? replyTexts[code] : "unknown error";
        fail(peerFailure("proxy: " + atProxy() + " failed to connect: " + std::string(text),
                         ProtocolCode{CodeSpace::socksReply, code}));
    } else if (type == ipv4Address || type == ipv6Address) {
        addressSize_ = type == ipv4Address ? 4 : 16;
        state_ = State::expectAddress;
    } else if (type == domainName) {
        state_ = State::expectDomainLength;
    } else {
        fail(peerFailure("proxy: got unknown address type " + std::to_string(type) + " from " + atProxy()));
    }
}

void Socks5Handshake::startAuthentication() {
    // Version 1, then the user name and the password, each after its length byte.
    output_.clear();
    ByteWriter w(output_);
    w.u8(passwordVersion);
    w.block8([&] { w.bytes(credentials_.user); });
    w.block8([&] { w.bytes(credentials_.password); });
    state_ = State::sendAuthentication;
}

void Socks5Handshake::startConnect() {
    // The request built by the constructor is reused as it is.
    output_ = connectRequest_;
    state_ = State::sendConnect;
}

// Cleared output means nothing more is sent, and `failed` makes wanted 0.
void Socks5Handshake::fail(Error error) {
    error_ = std::move(error);
    output_.clear();
    state_ = State::failed;
}

std::string Socks5Handshake::failurePrefix() const {
    std::string_view step;
    switch (state_) {
    case State::sendGreeting: step = "write greeting to "; break;
    case State::expectMethod: step = "read greeting from "; break;
    case State::sendAuthentication: step = "write authentication request to "; break;
    case State::expectAuthenticationReply: step = "read authentication reply from "; break;
    case State::sendConnect: step = "write connect request to "; break;
    case State::expectConnectReply: step = "read connect reply from "; break;
    case State::expectDomainLength: step = "read domain length from "; break;
    case State::expectAddress: step = "read address from "; break;
    case State::expectPort: step = "read port from "; break;
    case State::done:
    case State::failed: return {};
    }
    // For instance "proxy: failed to read greeting from " followed by atProxy's text and ": ".
    return "proxy: failed to " + std::string(step) + atProxy() + ": ";
}

}  // namespace client
