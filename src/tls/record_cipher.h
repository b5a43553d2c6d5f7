// Protection of one direction of records once ChangeCipherSpec has switched
// it on: AES-GCM and ChaCha20-Poly1305 (RFC 5288, RFC 7905), and CBC with
// HMAC-SHA1 (MAC-then-encrypt; the IV chained in TLS 1.0, explicit from
// TLS 1.1). Each direction keeps its own 64-bit sequence number from 0.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"
#include "tls/suites.h"

namespace tls {

class RecordCipher {
public:
    virtual ~RecordCipher() = default;
    // Appends the protected fragment of one record (what follows its 5-byte
    // header) to `out`. Fails only by a fault of ours (crypto_call.h), and
    // `out` then holds part of a record: the connection is over.
    virtual Result<void> seal(uint8_t type, uint16_t version, std::span<const uint8_t> plain,
                              std::vector<uint8_t>& out) = 0;
    // Decrypts and checks `fragment` in place and returns the plaintext
    // within it. A failed tag, MAC or padding (checked in constant time, so
    // that they are told apart by nothing) fails with the bad_record_mac
    // alert as code; a fault of ours fails as internal.
    virtual Result<std::span<uint8_t>> open(uint8_t type, uint16_t version, std::span<uint8_t> fragment) = 0;
};

// key/iv/macKey are this direction's parts of the key block.
std::unique_ptr<RecordCipher> makeRecordCipher(const Suite& suite, uint16_t version, std::span<const uint8_t> key,
                                               std::span<const uint8_t> iv, std::span<const uint8_t> macKey);

}  // namespace tls
