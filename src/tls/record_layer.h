// The record layer without I/O: bytes from the server go in and whole,
// checked records come out; records we send come out as bytes. It cuts our
// plaintext into records of at most 2^14 bytes and refuses a server record
// longer than TLS allows (2^14 + 2048 bytes on the wire, 2^14 of plaintext)
// with record_overflow.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/input_buffer.h"
#include "tls/record_cipher.h"

namespace tls {

enum ContentType : uint8_t { changeCipherSpec = 20, alert = 21, handshake = 22, applicationData = 23 };

struct Record {
    uint8_t type;
    uint16_t version;
    std::span<uint8_t> fragment;  // plaintext; valid until the next call
};

// Plaintext to send, in pieces that need not be contiguous.
using Gathered = std::span<const std::span<const uint8_t>>;

class RecordLayer {
public:
    RecordLayer();

    // Bytes read from the server, copied in.
    void feed(std::span<const uint8_t> bytes);
    // Or read straight into the layer's buffer, whose room is enough for a
    // whole record and a read behind it. Records handed out before are no
    // longer valid once room is made.
    net::InputBuffer& input() { return in_; }
    // The next whole record, unprotected and checked; nullopt when more
    // bytes are needed. A failure carries the alert to send as its code
    // (record_overflow, bad_record_mac, unexpected_message for an unknown
    // type or an empty fragment that must not be, protocol_version for a
    // major version other than 3) and sticks.
    Result<std::optional<Record>> next();
    // Whatever has arrived and is not yet a whole record, for the checks
    // on the first bytes a server sends.
    std::span<const uint8_t> pending() const;

    // Appends records of `type` carrying `plain` to `out`, as few as 2^14
    // bytes a record allow, whatever the pieces. Fails only as the write
    // cipher's seal does.
    Result<void> write(uint8_t type, Gathered plain, std::vector<uint8_t>& out);
    Result<void> write(uint8_t type, std::span<const uint8_t> plain, std::vector<uint8_t>& out);

    // The version put in the header of the records we write (0x0301 until
    // the server has chosen).
    void setWriteVersion(uint16_t version);
    // From the next record on, in each direction.
    void setReadCipher(std::unique_ptr<RecordCipher> cipher);
    void setWriteCipher(std::unique_ptr<RecordCipher> cipher);

private:
    Error fail(Error error);
    Result<void> seal(uint8_t type, std::span<const uint8_t> plain, std::vector<uint8_t>& out);

    net::InputBuffer in_;          // from the server; records are opened in place
    std::vector<uint8_t> staged_;  // small pieces gathered into one record
    std::optional<Error> failed_;
    uint16_t writeVersion_ = kTls10;
    std::unique_ptr<RecordCipher> readCipher_, writeCipher_;
};

}  // namespace tls
