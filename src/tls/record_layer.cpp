// Record framing: the 5-byte header (type, version, length), the length
// limits, and protection once a cipher is set. Records are opened in place
// in the input buffer, so a record's plaintext is never copied here.
//
// Not here: the check that the first bytes look like TLS at all, and any
// check of the version beyond its major byte (the handshake does both);
// compression; reassembly of handshake messages across records.
#include "tls/record_layer.h"

#include "base/byte_reader.h"
#include "base/byte_writer.h"
#include "tls/alert.h"
#include "tls/suites.h"

namespace tls {

namespace {

constexpr size_t kHeaderLength = 5;
constexpr size_t kMaxPlaintext = 1 << 14;
constexpr size_t kMaxCiphertext = kMaxPlaintext + 2048;
// Reads are cut into records anyway; this is the least room one read gets.
constexpr size_t kReadSize = 16384;

Error localFailure(Alert alert) { return peerFailure("local error: tls: " + alertDescription(alert), alert); }

}  // namespace

RecordLayer::RecordLayer() : in_({0, kHeaderLength + kMaxCiphertext + kReadSize, kReadSize}) {}

void RecordLayer::feed(std::span<const uint8_t> bytes) {
    in_.append({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

Result<std::optional<Record>> RecordLayer::next() {
    if (failed_) return *failed_;
    const std::span<char> pending = in_.pendingBytes();
    const std::span<uint8_t> rest(reinterpret_cast<uint8_t*>(pending.data()), pending.size());
    if (rest.size() < kHeaderLength) return std::optional<Record>();
    ByteReader header(rest.first(kHeaderLength));
    const uint8_t type = header.u8();
    const uint16_t version = header.u16();
    const size_t length = header.u16();
    if (type < changeCipherSpec || type > applicationData) return fail(localFailure(Alert::unexpectedMessage));
    if (version >> 8 != 3) return fail(localFailure(Alert::protocolVersion));
    if (length > kMaxCiphertext) return fail(localFailure(Alert::recordOverflow));
    if (rest.size() < kHeaderLength + length) return std::optional<Record>();
    in_.consume(kHeaderLength + length);

    std::span<uint8_t> fragment = rest.subspan(kHeaderLength, length);
    if (readCipher_) {
        Result<std::span<uint8_t>> opened = readCipher_->open(type, version, fragment);
        if (!opened) return fail(opened.error());
        fragment = *opened;
    }
    if (fragment.size() > kMaxPlaintext) return fail(localFailure(Alert::recordOverflow));
    // Only application data may come in empty fragments.
    if (fragment.empty() && type != applicationData) return fail(localFailure(Alert::unexpectedMessage));
    return std::optional(Record{type, version, fragment});
}

std::span<const uint8_t> RecordLayer::pending() const {
    const std::string_view held = in_.pending();
    return {reinterpret_cast<const uint8_t*>(held.data()), held.size()};
}

Result<void> RecordLayer::write(uint8_t type, std::span<const uint8_t> plain, std::vector<uint8_t>& out) {
    const std::span<const uint8_t> pieces[] = {plain};
    return write(type, pieces, out);
}

// A piece that fills a record by itself is sealed where it lies; smaller
// ones are staged until a record is full or the pieces end.
Result<void> RecordLayer::write(uint8_t type, Gathered plain, std::vector<uint8_t>& out) {
    Result<void> sealed;
    staged_.clear();
    for (std::span<const uint8_t> piece : plain) {
        while (sealed && !piece.empty()) {
            if (staged_.empty() && piece.size() >= kMaxPlaintext) {
                sealed = seal(type, piece.first(kMaxPlaintext), out);
                piece = piece.subspan(kMaxPlaintext);
                continue;
            }
            const size_t n = std::min(piece.size(), kMaxPlaintext - staged_.size());
            staged_.insert(staged_.end(), piece.begin(), piece.begin() + n);
            piece = piece.subspan(n);
            if (staged_.size() == kMaxPlaintext) {
                sealed = seal(type, staged_, out);
                staged_.clear();
            }
        }
    }
    if (sealed && !staged_.empty()) sealed = seal(type, staged_, out);
    return sealed;
}

Result<void> RecordLayer::seal(uint8_t type, std::span<const uint8_t> piece, std::vector<uint8_t>& out) {
    ByteWriter w(out);
    w.u8(type);
    w.u16(writeVersion_);
    Result<void> sealed;
    w.block16([&] {
        if (writeCipher_) sealed = writeCipher_->seal(type, writeVersion_, piece, out);
        else w.bytes(piece);
    });
    return sealed;
}

void RecordLayer::setWriteVersion(uint16_t version) { writeVersion_ = version; }
void RecordLayer::setReadCipher(std::unique_ptr<RecordCipher> cipher) { readCipher_ = std::move(cipher); }
void RecordLayer::setWriteCipher(std::unique_ptr<RecordCipher> cipher) { writeCipher_ = std::move(cipher); }

Error RecordLayer::fail(Error error) {
    failed_ = error;
    return error;
}

}  // namespace tls
