/*
 * A TLS 1.0 to 1.2 client is run here as a pull-driven state machine. The constructor writes the
 * ClientHello into out_. Each call to next() first handles a handshake message already buffered in
 * handshakeBuffer_, and only otherwise reads a record from records_; it then returns an Event, or
 * loops when there is nothing to report yet. handle() checks each handshake message against
 * state_, and every such message except HelloRequest is added to transcript_, which the Finished
 * values are computed over. A failure passes through fail(), which stores error_, can send a fatal
 * alert, and leaves the engine failed for good.
 */
#include "tls/engine.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <string_view>

#include "base/byte_writer.h"
#include "tls/alert.h"
#include "tls/certificates.h"
#include "tls/host_name.h"
#include "tls/prf.h"
#include "tls/random.h"

namespace tls {

namespace {

// The largest handshake message we buffer. Only Certificate gets long: a
// chain of a dozen certificates with 8192-bit RSA keys and long extension
// lists stays well under 64 KiB, so 256 KiB is room to spare for unusual
// chains while a server can make us hold no more than that.
constexpr size_t kMaxHandshakeMessage = 256 * 1024;
// A type byte and a 24-bit length, which bufferedMessageLength reads.
constexpr size_t kHandshakeHeader = 4;
// A type byte, two version bytes and two length bytes; checkFirstRecord waits for all five before
// it looks at the first two.
constexpr size_t kRecordHeader = 5;
constexpr size_t kMasterSecretLength = 48;
constexpr size_t kFinishedLength = 12;
// The only curve type accepted in ServerKeyExchange; any other one is refused as a curve we did
// not offer.
constexpr uint8_t kNamedCurve = 3;
// The level byte that opens an alert body; onAlert treats every level other than this one as
// fatal.
constexpr uint8_t kWarning = 1;
constexpr uint8_t kFatal = 2;

// Used for any message or record that the current state does not allow.
Error unexpected() { return peerFailure("tls: unexpected message", unexpectedMessage); }

// The alert a failure from another part is sent with when it names none;
// a fault of our own goes as internal_error (alertFor) whatever the step.
Error withAlert(Error e, Alert alert) {
    // A code already set is kept, and so is an internal failure, which alertFor sends as
    // internal_error. For example, a failure without a code from a custom ChainVerifier goes out
    // as bad_certificate.
    if (e.code.space == CodeSpace::none && e.kind != ErrorKind::internal) e.code = alertCode(alert);
    return e;
}

// The alert a failure goes to the server with: its own, else internal_error
// for a fault of ours; a local failure without one sends none.
std::optional<uint8_t> alertFor(const Error& e) {
    // This includes the server's own fatal alert from onAlert, which fail is told not to echo.
    if (e.code.space == CodeSpace::tlsAlert) return uint8_t(e.code.value);
    if (e.kind == ErrorKind::internal) return internalError;
    return std::nullopt;
}

void append(std::vector<uint8_t>& to, std::span<const uint8_t> bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// ECDHE-ECDSA suites need an EC key, and every other key exchange needs an RSA key.
bool keyFits(EVP_PKEY* key, KeyExchange exchange) {
    return EVP_PKEY_get_base_id(key) == (exchange == KeyExchange::ecdheEcdsa ? EVP_PKEY_EC : EVP_PKEY_RSA);
}

// A uint16_t has at most four hex digits, so the buffer always fits. Digits are lowercase and
// unpadded: 0x0304 gives "304".
std::string hexText(uint16_t v) {
    char digits[4];
    const auto end = std::to_chars(digits, digits + sizeof digits, v, 16).ptr;
    return {digits, end};
}

}  // namespace

// sni_ is computed from the member serverName_, not from the moved-from parameter, so it relies on
// serverName_ being initialised first.
ClientEngine::ClientEngine(std::string serverName, std::vector<std::string> protocols, ChainVerifier verify)
    : serverName_(std::move(serverName)),
      sni_(sniName(serverName_)),
      protocols_(std::move(protocols)),
      verify_(std::move(verify)) {
    // This must come before the hello is built, which carries these bytes; they later seed the
    // signed data and the key derivation too.
    randomBytes(clientRandom_);
    Result<std::vector<uint8_t>> hello = clientHelloMessage(clientRandom_, sni_, protocols_, hasAesHardware());
    if (!hello) {
        // No alert is sent, as nothing has been exchanged; the first call to next() reports
        // failed.
        fail(hello.error(), false);
        return;
    }
    // The transcript starts with the ClientHello exactly as sent, since both Finished values are
    // hashed over it.
    transcript_ = std::move(*hello);
    // In the clear: nothing can fail yet.
    (void)records_.write(handshake, transcript_, out_);
}

ClientEngine::Event ClientEngine::next() {
    // Cleared on every call, so a data span from the last event is never reported twice.
    data_ = {};
    for (;;) {
        if (state_ == State::failed) return Event::failed;
        if (state_ == State::closed) return Event::closed;
        if (const std::optional<size_t> length = bufferedMessageLength()) {
            // This is checked on the header alone, before the body arrives, so the buffer cannot
            // grow past the limit. A length of 0x040000 (262144) is allowed, and 0x040001 fails.
            if (*length > kMaxHandshakeMessage)
                return fail(peerFailure("tls: handshake message too long", decodeError));
            // Several messages in one record are handled one per pass; a partial message falls
            // through to read more records.
            if (handshakeBuffer_.size() - handshakeUsed_ >= kHandshakeHeader + *length) {
                if (const std::optional<Event> e = nextHandshakeMessage(kHandshakeHeader + *length)) return *e;
                continue;
            }
        }
        // The first bytes are checked in the clear before any record is parsed, so that plain HTTP
        // or a non-TLS answer gets a clear failure.
        if (!sawFirstRecord_)
            if (const std::optional<Event> e = checkFirstRecord()) return *e;
        Result<std::optional<Record>> record = records_.next();
        if (!record) return fail(record.error());
        // No complete record yet: at end of input, bytes left over mean the stream was cut inside
        // a record.
        if (!*record) return records_.input().ended() ? endOfStream(!records_.pending().empty()) : Event::needMore;
        if (const std::optional<Event> e = onRecord(**record)) return *e;
    }
}

// Plain data is sealed into out_ only once the handshake is done. A failure to seal ends the
// engine without an alert, and later calls return the same error_.
Result<void> ClientEngine::send(Gathered plain) {
    if (state_ == State::failed) return error_;
    if (state_ == State::closed) return failure("tls: use of closed connection");
    if (state_ != State::established) return internalFailure("tls: application data before the handshake is done");
    if (Result<void> sealed = records_.write(applicationData, plain, out_); !sealed) {
        fail(sealed.error(), false);
        return error_;
    }
    return {};
}

std::optional<ClientEngine::Event> ClientEngine::checkFirstRecord() {
    const std::span<const uint8_t> first = records_.pending();
    // At end of input with fewer than five bytes, an empty buffer is a clean EOF and a partial one
    // is a cut record.
    if (first.size() < kRecordHeader) {
        if (records_.input().ended()) return endOfStream(!first.empty());
        return Event::needMore;
    }
    sawFirstRecord_ = true;
    constexpr std::string_view httpAnswer = "HTTP/";
    // "HTTP/" is five bytes, the same as kRecordHeader, so first() stays in range.
    if (std::ranges::equal(first.first(httpAnswer.size()), httpAnswer))
        return fail(peerFailure("http: server gave HTTP response to HTTPS client"), false);
    // A server that refuses us outright answers with an alert record.
    if ((first[0] != handshake && first[0] != alert) || first[1] != 3)
        return fail(peerFailure("tls: first record does not look like a TLS handshake"), false);
    // Byte 1 is the major version, which is 3 for every SSL 3 and TLS version.
    return std::nullopt;
}

ClientEngine::Event ClientEngine::endOfStream(bool midRecord) {
    // No alert is sent at end of stream. Before the handshake finishes even a clean EOF is a
    // failure, while after it the engine is closed.
    if (midRecord) return fail(peerFailure("unexpected EOF"), false);
    if (state_ != State::established) return fail(peerFailure("EOF"), false);
    state_ = State::closed;
    return Event::closed;
}

std::optional<ClientEngine::Event> ClientEngine::onRecord(const Record& record) {
    // A handshake message split over records has nothing between its parts.
    if (record.type != handshake && handshakeUsed_ < handshakeBuffer_.size()) return fail(unexpected());
    switch (record.type) {
    // Message boundaries are found later by the loop in next(), not here.
    case handshake: append(handshakeBuffer_, record.fragment); return std::nullopt;
    case alert: return onAlert(record.fragment);
    case changeCipherSpec: return onChangeCipherSpec(record.fragment);
    case applicationData:
        if (state_ != State::established) return fail(unexpected());
        // An empty application data record is skipped rather than reported as data.
        if (record.fragment.empty()) return std::nullopt;
        data_ = record.fragment;
        return Event::data;
    default: return fail(unexpected());
    }
}

std::optional<ClientEngine::Event> ClientEngine::onAlert(std::span<const uint8_t> body) {
    // Any warning other than close_notify is ignored. A fatal alert fails the engine with the
    // server's own code, and nothing is sent back.
    if (body.size() != 2) return fail(peerFailure("tls: malformed alert", decodeError));
    if (body[0] == kWarning) {
        if (body[1] == closeNotify) return endOfStream(false);
        return std::nullopt;
    }
    return fail(peerFailure("remote error: tls: " + alertDescription(body[1]), alertCode(body[1])), false);
}

std::optional<ClientEngine::Event> ClientEngine::onChangeCipherSpec(std::span<const uint8_t> body) {
    // This state is set only after our own Finished was written, so the server's switch cannot
    // come early.
    if (state_ != State::expectChangeCipherSpec) return fail(unexpected());
    if (body.size() != 1 || body[0] != 1) return fail(peerFailure("tls: malformed ChangeCipherSpec", decodeError));
    // From here on records are opened with the server's keys, which is needed for the server's
    // Finished.
    records_.setReadCipher(std::move(serverCipher_));
    state_ = State::expectFinished;
    return std::nullopt;
}

std::optional<size_t> ClientEngine::bufferedMessageLength() const {
    if (handshakeBuffer_.size() - handshakeUsed_ < kHandshakeHeader) return std::nullopt;
    const uint8_t* h = handshakeBuffer_.data() + handshakeUsed_;
    // Byte 0 is the message type; bytes 1 to 3 are the big-endian body length.
    return size_t(h[1]) << 16 | size_t(h[2]) << 8 | h[3];
}

std::optional<ClientEngine::Event> ClientEngine::nextHandshakeMessage(size_t size) {
    const std::span<const uint8_t> message(handshakeBuffer_.data() + handshakeUsed_, size);
    // The offset moves on before dispatch, and the span stays valid because handshakeBuffer_ is
    // only released below.
    handshakeUsed_ += size;
    const std::optional<Event> e = onHandshake(message[0], message);
    // Given back when empty: a certificate chain need not stay for the life
    // of the connection.
    if (handshakeUsed_ == handshakeBuffer_.size()) {
        // When a partial message follows, the buffer is kept whole with its offset.
        handshakeBuffer_ = {};
        handshakeUsed_ = 0;
    }
    return e;
}

std::optional<ClientEngine::Event> ClientEngine::onHandshake(uint8_t type, std::span<const uint8_t> message) {
    const std::span<const uint8_t> body = message.subspan(kHandshakeHeader);
    // A HelloRequest never enters the transcript, so it does not change the Finished values.
    if (type == helloRequest) return onHelloRequest(body);
    // Once established, any handshake message other than HelloRequest is unexpected.
    if (state_ == State::established) return fail(unexpected());
    append(transcript_, message);
    const Result<void> handled = handle(type, body);
    if (!handled) return fail(handled.error());
    if (state_ == State::established) return Event::handshakeDone;
    return std::nullopt;
}

// During the handshake a HelloRequest means nothing; after it, the server
// asks to renegotiate, which we refuse.
std::optional<ClientEngine::Event> ClientEngine::onHelloRequest(std::span<const uint8_t> body) {
    if (!body.empty()) return fail(peerFailure("tls: malformed HelloRequest", decodeError));
    if (state_ != State::established) return std::nullopt;
    // A warning-level refusal goes out first. The engine then fails locally with sendAlert false,
    // so no fatal alert follows it.
    const uint8_t refusal[] = {kWarning, noRenegotiation};
    if (Result<void> sealed = records_.write(alert, refusal, out_); !sealed) return fail(sealed.error(), false);
    return fail(Error{"local error: tls: no renegotiation", ErrorKind::local, alertCode(noRenegotiation)}, false);
}

Result<void> ClientEngine::handle(uint8_t type, std::span<const uint8_t> body) {
    switch (state_) {
    case State::expectServerHello:
        if (type == serverHello) return onServerHello(body);
        break;
    case State::expectCertificate:
        if (type == certificate) return onCertificate(body);
        break;
    case State::expectCertificateStatus:
        // Each optional message moves state_ on before the recursion, so a different message is
        // judged by the next state. For example, an RSA suite with status_request answered and no
        // CertificateStatus gets its CertificateRequest handled under expectCertificateRequest.
        state_ = keyExchangeState();
        if (type == certificateStatus) return readCertificateStatus(body);
        return handle(type, body);  // it is optional
    case State::expectServerKeyExchange:
        if (type == serverKeyExchange) return onServerKeyExchange(body);
        break;
    case State::expectCertificateRequest:
        state_ = State::expectServerHelloDone;
        if (type != certificateRequest) return handle(type, body);  // it is optional
        certificateRequested_ = true;
        return readCertificateRequest(body, version_);
    case State::expectServerHelloDone:
        if (type == serverHelloDone) return onServerHelloDone(body);
        break;
    case State::expectFinished:
        if (type == finished) return onFinished(body);
        break;
    default: break;
    }
    return unexpected();
}

Result<void> ClientEngine::onServerHello(std::span<const uint8_t> body) {
    Result<ServerHelloMessage> hello = readServerHello(body);
    if (!hello) return hello.error();
    // Versions outside kTls10 to kTls12 are refused by their hex value.
    if (hello->version < kTls10 || hello->version > kTls12)
        return peerFailure("tls: server selected unsupported protocol version " + hexText(hello->version),
                           protocolVersion);
    suite_ = findSuite(hello->suite);
    // The AEAD suites exist from TLS 1.2 on.
    if (suite_ == nullptr || (hello->version < kTls12 && suite_->aead()))
        return peerFailure("tls: server chose an unconfigured cipher suite", handshakeFailure);
    if (hello->compression != 0)
        return peerFailure("tls: server chose a compression method we did not offer", illegalParameter);
    for (const Extension& e : hello->extensions)
        if (Result<void> r = onServerExtension(e); !r) return r;
    // A protocol chosen through ALPN and an NPN offer in the same ServerHello are refused
    // together.
    if (!protocol_.empty() && npnOffer_) return peerFailure("tls: server answered both ALPN and NPN", illegalParameter);
    if (npnOffer_) chooseNpnProtocol();
    version_ = hello->version;
    serverRandom_ = hello->random;
    // Every record we write after this uses the server's chosen version.
    records_.setWriteVersion(version_);
    state_ = State::expectCertificate;
    return {};
}

Result<void> ClientEngine::onServerExtension(const Extension& e) {
    // A server_name echo is allowed only when an SNI name was sent.
    if (!offersExtension(e.type, !sni_.empty()))
        return peerFailure("tls: server sent an extension we did not offer", unsupportedExtension);
    switch (e.type) {
    case renegotiationInfoExtension:
        // This must be exactly one zero byte, the length of an empty renegotiated_connection.
        if (e.data.size() != 1 || e.data[0] != 0)
            return peerFailure("tls: server's renegotiation_info is not empty", handshakeFailure);
        return {};
    case alpnExtension: {
        Result<std::string> chosen = readAlpn(e.data);
        if (!chosen) return chosen.error();
        if (std::ranges::find(protocols_, *chosen) == protocols_.end())
            return peerFailure("tls: server chose a protocol we did not offer", illegalParameter);
        protocol_ = std::move(*chosen);
        return {};
    }
    case npnExtension: {
        Result<std::vector<std::string>> offer = readNpn(e.data);
        if (!offer) return offer.error();
        npnOffer_ = std::move(*offer);
        return {};
    }
    case pointFormatsExtension: {
        Result<std::vector<uint8_t>> formats = readPointFormats(e.data);
        if (!formats) return formats.error();
        // The uncompressed point format, 0, must be in the server's list.
        if (std::ranges::find(*formats, 0) == formats->end())
            return peerFailure("tls: server does not take uncompressed points", illegalParameter);
        return {};
    }
    // A CertificateStatus may follow the Certificate.
    case statusRequestExtension: statusAnswered_ = true; return {};
    default: return {};
    }
}

// The first of the server's protocols that we speak. With none shared we
// still name one, "h2", but the connection counts as not negotiated.
void ClientEngine::chooseNpnProtocol() {
    const auto shared = std::ranges::find_if(
        *npnOffer_, [this](const std::string& p) { return std::ranges::find(protocols_, p) != protocols_.end(); });
    // If the server offers {"spdy/3","http/1.1"} and we speak "http/1.1", both protocol_ and
    // npnChoice_ become "http/1.1". If it offers only {"spdy/3"}, protocol_ is empty and
    // npnChoice_ is "h2".
    protocol_ = shared == npnOffer_->end() ? std::string() : *shared;
    npnChoice_ = shared == npnOffer_->end() ? std::string("h2") : *shared;
}

Result<void> ClientEngine::onCertificate(std::span<const uint8_t> body) {
    Result<std::vector<std::span<const uint8_t>>> list = readCertificate(body);
    if (!list) return list.error();
    // An empty list is refused before any parsing or verification.
    if (list->empty()) return peerFailure("tls: server sent no certificate", badCertificate);
    Result<std::vector<X509Ptr>> chain = parseCertificates(*list);
    if (!chain) return withAlert(chain.error(), badCertificate);
    if (Result<void> verified = verify_(*chain, serverName_); !verified)
        return withAlert(verified.error(), badCertificate);
    Result<PkeyPtr> key = serverPublicKey(chain->front().get());
    if (!key) return withAlert(key.error(), unsupportedCertificate);
    if (!keyFits(key->get(), suite_->keyExchange))
        return peerFailure("tls: server's certificate key does not suit the cipher suite", unsupportedCertificate);
    // The leaf is kept for the second host name check in onFinished, and the key for the signature
    // and for RSA encryption.
    leaf_ = std::move(chain->front());
    serverKey_ = std::move(*key);
    state_ = statusAnswered_ ? State::expectCertificateStatus : keyExchangeState();
    return {};
}

ClientEngine::State ClientEngine::keyExchangeState() const {
    // An RSA key exchange has no ServerKeyExchange, so the next message may be a
    // CertificateRequest.
    return suite_->keyExchange == KeyExchange::rsa ? State::expectCertificateRequest : State::expectServerKeyExchange;
}

Result<void> ClientEngine::onServerKeyExchange(std::span<const uint8_t> body) {
    Result<ServerKeyExchangeMessage> m = readServerKeyExchange(body, version_);
    if (!m) return m.error();
    if (m->curveType != kNamedCurve || !offersGroup(m->group))
        return peerFailure("tls: server chose a curve we did not offer", illegalParameter);
    // The scheme is checked against our offer only from TLS 1.2 on.
    if (version_ >= kTls12 && !offersScheme(m->scheme))
        return peerFailure("tls: server signed with an algorithm we did not offer", illegalParameter);
    // The signature covers client_random, then server_random, then the server's params.
    std::vector<uint8_t> signedData(clientRandom_.begin(), clientRandom_.end());
    append(signedData, serverRandom_);
    append(signedData, m->params);
    if (!verifySignature(serverKey_.get(), m->scheme, signedData, m->signature))
        return peerFailure("tls: server's key exchange signature is invalid", decryptError);
    Result<EcdheKey> key = EcdheKey::generate(m->group);
    if (!key) return withAlert(key.error(), internalError);
    Result<std::vector<uint8_t>> secret = key->sharedSecret(m->point);
    // A point from the server that gives no shared secret fails as illegal_parameter.
    if (!secret) return withAlert(secret.error(), illegalParameter);
    premaster_ = std::move(*secret);
    keyShare_ = key->publicShare();
    state_ = State::expectCertificateRequest;
    return {};
}

Result<void> ClientEngine::onServerHelloDone(std::span<const uint8_t> body) {
    if (!body.empty()) return peerFailure("tls: malformed ServerHelloDone message", decodeError);
    Result<std::vector<uint8_t>> exchange = keyExchangeBody();
    if (!exchange) return exchange.error();
    std::vector<uint8_t> flight;
    // When a certificate was requested we answer with an empty Certificate message: a zero 24-bit
    // list length.
    if (certificateRequested_) appendHandshake(flight, certificate, std::vector<uint8_t>(3, 0));
    appendHandshake(flight, clientKeyExchange, *exchange);
    // This first flight is hashed and sent in the clear, before any cipher exists.
    append(transcript_, flight);
    if (Result<void> r = records_.write(handshake, flight, out_); !r) return r;

    Result<std::unique_ptr<RecordCipher>> ours = makeCiphers();
    if (!ours) return ours.error();
    const uint8_t change[] = {1};
    if (Result<void> r = records_.write(changeCipherSpec, change, out_); !r) return r;
    // The write cipher changes only after ChangeCipherSpec is queued, so everything written after
    // it is encrypted.
    records_.setWriteCipher(std::move(*ours));

    flight.clear();
    if (npnChoice_) appendHandshake(flight, nextProtocol, nextProtocolBody(*npnChoice_));
    append(transcript_, flight);
    // The Finished value covers NextProtocol, but not itself. finishedAt marks where Finished
    // starts, so only that part is added to the transcript afterwards.
    const size_t finishedAt = flight.size();
    Result<std::vector<uint8_t>> verifyData = finishedData("client finished", transcript_);
    if (!verifyData) return verifyData.error();
    appendHandshake(flight, finished, *verifyData);
    append(transcript_, std::span(flight).subspan(finishedAt));
    if (Result<void> r = records_.write(handshake, flight, out_); !r) return r;
    state_ = State::expectChangeCipherSpec;
    return {};
}

Result<std::vector<uint8_t>> ClientEngine::keyExchangeBody() {
    std::vector<uint8_t> body;
    ByteWriter w(body);
    if (suite_->keyExchange != KeyExchange::rsa) {
        // An ECDHE exchange sends our public share with a one-byte length.
        w.block8([&] { w.bytes(keyShare_); });
        return body;
    }
    // The version we offered, then random bytes.
    premaster_.assign(kMasterSecretLength, 0);
    // These two bytes are kTls12, whatever version was negotiated; the other 46 are random.
    premaster_[0] = kTls12 >> 8;
    premaster_[1] = kTls12 & 0xff;
    randomBytes(std::span(premaster_).subspan(2));
    Result<std::vector<uint8_t>> encrypted = encryptPremaster(serverKey_.get(), premaster_);
    if (!encrypted) return withAlert(encrypted.error(), internalError);
    // The encrypted premaster goes out with a two-byte length.
    w.block16([&] { w.bytes(*encrypted); });
    return body;
}

// The master secret and the key block; the server's cipher waits for its
// ChangeCipherSpec, ours is returned.
Result<std::unique_ptr<RecordCipher>> ClientEngine::makeCiphers() {
    std::vector<uint8_t> seed(clientRandom_.begin(), clientRandom_.end());
    append(seed, serverRandom_);
    Result<std::vector<uint8_t>> master =
        prf(version_, suite_->prfHash, premaster_, "master secret", seed, kMasterSecretLength);
    // The premaster is wiped before the result is checked, so it never outlives this call.
    OPENSSL_cleanse(premaster_.data(), premaster_.size());
    if (!master) return master.error();
    masterSecret_ = std::move(*master);

    // The key expansion seed reverses the order: server_random comes first.
    seed.assign(serverRandom_.begin(), serverRandom_.end());
    append(seed, clientRandom_);
    const size_t mac = suite_->macKeyLength, key = suite_->keyLength, iv = suite_->fixedIvLength;
    // TLS 1.1 and 1.2 CBC suites take no IVs from the block; they come last
    // and the ciphers leave them unused.
    Result<std::vector<uint8_t>> keys =
        prf(version_, suite_->prfHash, masterSecret_, "key expansion", seed, 2 * (mac + key + iv));
    if (!keys) return keys.error();
    std::vector<uint8_t>& block = *keys;
    const std::span<const uint8_t> b(block);
    // The block holds the client MAC key, server MAC key, client key, server key, client IV and
    // server IV. With mac=20, key=16 and iv=4 the block is 80 bytes: the server key is at 56..71,
    // its IV at 76..79 and its MAC key at 20..39.
    serverCipher_ = makeRecordCipher(*suite_, version_, b.subspan(2 * mac + key, key),
                                     b.subspan(2 * (mac + key) + iv, iv), b.subspan(mac, mac));
    std::unique_ptr<RecordCipher> ours =
        makeRecordCipher(*suite_, version_, b.subspan(2 * mac, key), b.subspan(2 * (mac + key), iv), b.first(mac));
    OPENSSL_cleanse(block.data(), block.size());
    return ours;
}

Result<std::vector<uint8_t>> ClientEngine::finishedData(std::string_view label,
                                                        std::span<const uint8_t> messages) const {
    const Result<std::vector<uint8_t>> hash = transcriptHash(version_, suite_->prfHash, messages);
    if (!hash) return hash.error();
    // The value is PRF(master secret, label, transcript hash), cut to 12 bytes.
    return prf(version_, suite_->prfHash, masterSecret_, label, *hash, kFinishedLength);
}

Result<void> ClientEngine::onFinished(std::span<const uint8_t> body) {
    // Finished covers the messages before it.
    const std::span<const uint8_t> before =
        std::span(transcript_).first(transcript_.size() - kHandshakeHeader - body.size());
    const Result<std::vector<uint8_t>> expected = finishedData("server finished", before);
    if (!expected) return expected.error();
    // CRYPTO_memcmp takes the same time whatever bytes differ.
    if (body.size() != kFinishedLength || CRYPTO_memcmp(body.data(), expected->data(), kFinishedLength) != 0)
        return peerFailure("tls: server's Finished message is incorrect", decryptError);
    // The chain was verified with the name already; this is our own check
    // of the name once more, now that the server has proved its key.
    if (Result<void> name = checkHostName(leaf_.get(), serverName_); !name)
        return withAlert(name.error(), badCertificate);
    // The secrets and the server's objects are dropped once they can no longer be needed.
    OPENSSL_cleanse(masterSecret_.data(), masterSecret_.size());
    masterSecret_ = {};
    transcript_ = {};
    leaf_.reset();
    serverKey_.reset();
    state_ = State::established;
    return {};
}

ClientEngine::Event ClientEngine::fail(Error e, bool sendAlert) {
    // The alert goes out only when the caller allows it and alertFor gives a code. A local failure
    // without a code sends nothing.
    if (const std::optional<uint8_t> description = alertFor(e); sendAlert && description) {
        const uint8_t fatal[] = {kFatal, *description};
        // An alert that cannot be sealed is left out; the connection ends
        // all the same.
        (void)records_.write(alert, fatal, out_);
    }
    // error_ is kept for send(), and state_ stays failed for every later call.
    error_ = std::move(e);
    state_ = State::failed;
    data_ = {};
    return Event::failed;
}

}  // namespace tls
