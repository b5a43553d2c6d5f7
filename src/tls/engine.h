// The TLS 1.0-1.2 client without I/O. It is fed the server's bytes and
// hands out the bytes to send and, one at a time, events: the handshake is
// done, application data arrived, the server closed (close_notify), or the
// connection failed. Every failure is sent to the server as a fatal alert
// (its Error::code) before the engine reports it; the first failure sticks.
//
// It makes full handshakes only: no session resumption, no tickets, no
// renegotiation (a HelloRequest after the handshake is refused with the
// no_renegotiation warning), no client certificate (an empty list when one
// is asked for). The server's chain goes to the verifier the engine is
// given, with the server name, before its key is used: the engine itself
// reads no file and no clock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "tls/certificates.h"
#include "tls/key_exchange.h"
#include "tls/messages.h"
#include "tls/openssl_ptr.h"
#include "tls/record_layer.h"
#include "tls/suites.h"

namespace tls {

class ClientEngine {
public:
    enum class Event { needMore, handshakeDone, data, closed, failed };

    // `serverName` is what the certificate must match; `protocols` (not
    // empty) are offered by ALPN and accepted from NPN, most wanted first;
    // `verify` decides on the server's chain. The ClientHello is output at
    // once.
    ClientEngine(std::string serverName, std::vector<std::string> protocols, ChainVerifier verify);

    // The bytes to send now, handed over.
    bool hasOutput() const { return !out_.empty(); }
    std::vector<uint8_t> takeOutput() { return std::exchange(out_, {}); }

    // Bytes from the server, copied in or read into input(), and the end of
    // its stream. data() is no longer valid after either.
    void feed(std::span<const uint8_t> bytes) { records_.feed(bytes); }
    net::InputBuffer& input() { return records_.input(); }
    void feedEnd() { records_.input().markEnded(); }
    // Bytes from the server that no event has used yet, be it only part of
    // a record.
    bool holdsInput() const { return !records_.pending().empty() || handshakeUsed_ < handshakeBuffer_.size(); }

    // Works through what has been fed up to the next event. After data,
    // data() holds the plaintext until the next call.
    Event next();
    std::span<uint8_t> data() const { return data_; }

    // Application data, in records of up to 2^14 bytes whatever the pieces.
    // Refused before the handshake is done and once the connection has
    // failed or the stream has ended.
    Result<void> send(Gathered plain);

    const Error& error() const { return error_; }
    bool failed() const { return state_ == State::failed; }
    // The protocol agreed by ALPN or NPN; empty when none was.
    const std::string& protocol() const { return protocol_; }

private:
    enum class State {
        expectServerHello,
        expectCertificate,
        expectCertificateStatus,
        expectServerKeyExchange,
        expectCertificateRequest,
        expectServerHelloDone,
        expectChangeCipherSpec,
        expectFinished,
        established,
        closed,
        failed,
    };

    std::optional<Event> checkFirstRecord();
    Event endOfStream(bool midRecord);
    std::optional<Event> onRecord(const Record& record);
    std::optional<Event> onAlert(std::span<const uint8_t> body);
    std::optional<Event> onChangeCipherSpec(std::span<const uint8_t> body);
    std::optional<size_t> bufferedMessageLength() const;
    std::optional<Event> nextHandshakeMessage(size_t size);
    std::optional<Event> onHandshake(uint8_t type, std::span<const uint8_t> message);
    std::optional<Event> onHelloRequest(std::span<const uint8_t> body);
    Result<void> handle(uint8_t type, std::span<const uint8_t> body);
    Result<void> onServerHello(std::span<const uint8_t> body);
    Result<void> onServerExtension(const Extension& e);
    void chooseNpnProtocol();
    Result<void> onCertificate(std::span<const uint8_t> body);
    State keyExchangeState() const;
    Result<void> onServerKeyExchange(std::span<const uint8_t> body);
    Result<void> onServerHelloDone(std::span<const uint8_t> body);
    Result<std::vector<uint8_t>> keyExchangeBody();
    Result<std::unique_ptr<RecordCipher>> makeCiphers();
    Result<std::vector<uint8_t>> finishedData(std::string_view label, std::span<const uint8_t> messages) const;
    Result<void> onFinished(std::span<const uint8_t> body);
    Event fail(Error e, bool sendAlert = true);

    std::string serverName_;
    std::string sni_;
    std::vector<std::string> protocols_;
    ChainVerifier verify_;
    State state_ = State::expectServerHello;
    RecordLayer records_;
    std::vector<uint8_t> out_;
    std::span<uint8_t> data_;
    bool sawFirstRecord_ = false;
    Error error_;

    // Handshake messages split over records wait here.
    std::vector<uint8_t> handshakeBuffer_;
    size_t handshakeUsed_ = 0;
    // Every handshake message so far, for Finished.
    std::vector<uint8_t> transcript_;

    HelloRandom clientRandom_{};
    HelloRandom serverRandom_{};
    uint16_t version_ = 0;
    const Suite* suite_ = nullptr;
    bool statusAnswered_ = false;
    bool certificateRequested_ = false;
    std::optional<std::vector<std::string>> npnOffer_;
    std::string protocol_;
    std::optional<std::string> npnChoice_;
    X509Ptr leaf_;
    PkeyPtr serverKey_;
    std::vector<uint8_t> premaster_;
    std::vector<uint8_t> keyShare_;  // ours, for ClientKeyExchange
    std::vector<uint8_t> masterSecret_;
    std::unique_ptr<RecordCipher> serverCipher_;
};

}  // namespace tls
