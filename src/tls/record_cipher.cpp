// Record protection for one direction. AEAD suites: AES-GCM with a 4-byte
// salt and the sequence number as the 8-byte explicit nonce we send
// (RFC 5288), ChaCha20-Poly1305 with the IV xor the sequence number and no
// explicit nonce (RFC 7905). CBC suites: HMAC-SHA1 over the plaintext, then
// padding, then encryption; the IV chains on from the previous record in
// TLS 1.0 and is random in front of every record from TLS 1.1.
//
// Not here: compression, the SHA-256 CBC suites, stream ciphers. A counter
// that would wrap after 2^64 - 1 records stops the connection.
#include "tls/record_cipher.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "tls/alert.h"
#include "tls/crypto_call.h"
#include "tls/openssl_ptr.h"
#include "tls/random.h"

namespace tls {

namespace {

constexpr size_t kTagLength = 16;
constexpr size_t kMacLength = 20;  // HMAC-SHA1
constexpr size_t kMaxPadding = 256;

Error badRecordMac() { return peerFailure("local error: tls: bad record MAC", Alert::badRecordMac); }

void putBigEndian(uint64_t value, std::span<uint8_t> into) {
    for (size_t i = into.size(); i-- > 0; value >>= 8) into[i] = uint8_t(value);
}

// What the MAC or tag covers besides the data: seq || type || version || length.
std::array<uint8_t, 13> additionalData(uint64_t seq, uint8_t type, uint16_t version, size_t length) {
    std::array<uint8_t, 13> ad;
    putBigEndian(seq, std::span(ad).first(8));
    ad[8] = type;
    putBigEndian(version, std::span(ad).subspan(9, 2));
    putBigEndian(length, std::span(ad).subspan(11, 2));
    return ad;
}

// Runs `in` through the cipher into `out`; how many bytes came out.
Result<size_t> update(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> in, uint8_t* out) {
    int n = 0;
    if (in.empty()) return size_t(0);
    if (Result<void> r = checked(EVP_CipherUpdate(ctx, out, &n, in.data(), int(in.size())), "EVP_CipherUpdate"); !r)
        return r.error();
    return size_t(n);
}

// The cipher context, keyed at its first use: a cipher serves one direction,
// and CBC decryption needs a key schedule of its own.
class KeyedContext {
public:
    KeyedContext(const EVP_CIPHER* cipher, std::span<const uint8_t> key, std::span<const uint8_t> iv)
        : cipher_(cipher), key_(key.begin(), key.end()), iv_(iv.begin(), iv.end()) {}
    ~KeyedContext() { OPENSSL_cleanse(key_.data(), key_.size()); }

    Result<EVP_CIPHER_CTX*> get(int encrypt) {
        if (ctx_) return ctx_.get();
        CipherContextPtr made(allocated(EVP_CIPHER_CTX_new()));
        if (Result<void> r = checked(EVP_CipherInit_ex(made.get(), cipher_, nullptr, key_.data(),
                                                       iv_.empty() ? nullptr : iv_.data(), encrypt),
                                     "EVP_CipherInit_ex");
            !r)
            return r.error();
        if (Result<void> r = checked(EVP_CIPHER_CTX_set_padding(made.get(), 0), "EVP_CIPHER_CTX_set_padding"); !r)
            return r.error();
        ctx_ = std::move(made);
        return ctx_.get();
    }

private:
    const EVP_CIPHER* cipher_;
    std::vector<uint8_t> key_, iv_;
    CipherContextPtr ctx_;
};

// Each direction numbers its records from 0.
class SequencedCipher : public RecordCipher {
protected:
    bool exhausted() const { return next_ == UINT64_MAX; }
    uint64_t take() { return next_++; }
    // Sending 2^64 records takes centuries; repeating a nonce would be worse
    // than stopping.
    uint64_t takeForSealing() {
        if (exhausted()) std::abort();
        return take();
    }

private:
    uint64_t next_ = 0;
};

class AeadCipher final : public SequencedCipher {
public:
    AeadCipher(const EVP_CIPHER* cipher, std::span<const uint8_t> key, std::span<const uint8_t> iv, bool explicitNonce)
        : ctx_(cipher, key, {}), explicitLength_(explicitNonce ? 8 : 0) {
        std::copy_n(iv.begin(), std::min(iv.size(), iv_.size()), iv_.begin());
    }

    Result<void> seal(uint8_t type, uint16_t version, std::span<const uint8_t> plain,
                      std::vector<uint8_t>& out) override {
        const uint64_t seq = takeForSealing();
        std::array<uint8_t, 8> counter;
        putBigEndian(seq, counter);
        out.insert(out.end(), counter.begin(), counter.begin() + explicitLength_);
        const Result<EVP_CIPHER_CTX*> ctx = start(1, counter, additionalData(seq, type, version, plain.size()));
        if (!ctx) return ctx.error();
        const size_t at = out.size();
        out.resize(at + plain.size() + kTagLength);
        const Result<size_t> n = update(*ctx, plain, &out[at]);
        if (!n) return n.error();
        int last = 0;
        if (Result<void> r = checked(EVP_CipherFinal_ex(*ctx, &out[at] + *n, &last), "EVP_CipherFinal_ex"); !r)
            return r;
        return checked(EVP_CIPHER_CTX_ctrl(*ctx, EVP_CTRL_AEAD_GET_TAG, kTagLength, &out[at + plain.size()]),
                       "EVP_CIPHER_CTX_ctrl");
    }

    Result<std::span<uint8_t>> open(uint8_t type, uint16_t version, std::span<uint8_t> fragment) override {
        if (fragment.size() < explicitLength_ + kTagLength || exhausted()) return badRecordMac();
        const uint64_t seq = take();
        std::array<uint8_t, 8> counter;
        putBigEndian(seq, counter);
        if (explicitLength_) std::copy_n(fragment.begin(), 8, counter.begin());
        const std::span<uint8_t> body =
            fragment.subspan(explicitLength_, fragment.size() - explicitLength_ - kTagLength);
        const Result<EVP_CIPHER_CTX*> ctx = start(0, counter, additionalData(seq, type, version, body.size()));
        if (!ctx) return ctx.error();
        const Result<size_t> n = update(*ctx, body, body.data());
        if (!n) return n.error();
        uint8_t* tag = body.data() + body.size();
        if (Result<void> r =
                checked(EVP_CIPHER_CTX_ctrl(*ctx, EVP_CTRL_AEAD_SET_TAG, kTagLength, tag), "EVP_CIPHER_CTX_ctrl");
            !r)
            return r.error();
        // The tag is compared in constant time inside libcrypto.
        int last = 0;
        if (EVP_CipherFinal_ex(*ctx, body.data() + *n, &last) <= 0) return badRecordMac();
        return body;
    }

private:
    // The nonce is the IV (GCM: the salt then zeros) with its last 8 bytes
    // xored with `counter`: GCM's explicit nonce, ChaCha20's sequence number.
    Result<EVP_CIPHER_CTX*> start(int encrypt, std::span<const uint8_t, 8> counter, std::span<const uint8_t> ad) {
        std::array<uint8_t, 12> nonce = iv_;
        for (size_t i = 0; i < 8; ++i) nonce[4 + i] ^= counter[i];
        const Result<EVP_CIPHER_CTX*> ctx = ctx_.get(encrypt);
        if (!ctx) return ctx;
        if (Result<void> r =
                checked(EVP_CipherInit_ex(*ctx, nullptr, nullptr, nullptr, nonce.data(), encrypt), "EVP_CipherInit_ex");
            !r)
            return r.error();
        int n = 0;
        const int adLength = int(ad.size());
        if (Result<void> r = checked(EVP_CipherUpdate(*ctx, nullptr, &n, ad.data(), adLength), "EVP_CipherUpdate"); !r)
            return r.error();
        return ctx;
    }

    KeyedContext ctx_;
    std::array<uint8_t, 12> iv_{};
    size_t explicitLength_;
};

// Masks without branches: all ones or zero. The values compared here stay
// far below 2^63, so the sign bit of the difference tells the order.
size_t lessMask(size_t a, size_t b) { return size_t(0) - ((a - b) >> (sizeof(size_t) * 8 - 1)); }
size_t equalMask(size_t a, size_t b) { return ~(lessMask(a, b) | lessMask(b, a)); }

using MacPtr = std::unique_ptr<EVP_MAC, OpenSslFree<EVP_MAC_free>>;
using MacContextPtr = std::unique_ptr<EVP_MAC_CTX, OpenSslFree<EVP_MAC_CTX_free>>;

// Opening checks the padding and the MAC without telling the two apart by
// time: the padding check always reads the last 256 bytes (or the whole
// record), the received MAC is copied out of that window with masks, the
// MAC is compared with CRYPTO_memcmp, and after the MAC over the real
// plaintext, SHA-1 runs on dummy blocks so that the number of SHA-1 blocks
// is that of a record without padding. Not constant: the libcrypto calls'
// own branching (one dummy update more or less) and cache effects of the
// secret plaintext length; lengths of whole records are public anyway.
class CbcCipher final : public SequencedCipher {
public:
    CbcCipher(const EVP_CIPHER* cipher, std::span<const uint8_t> key, std::span<const uint8_t> iv,
              std::span<const uint8_t> macKey, bool explicitIv)
        : ctx_(cipher, key, explicitIv ? std::span<const uint8_t>() : iv),
          blockSize_(EVP_CIPHER_get_block_size(cipher)),
          explicitIv_(explicitIv),
          setUp_(setUpMac(macKey)) {}

    Result<void> seal(uint8_t type, uint16_t version, std::span<const uint8_t> plain,
                      std::vector<uint8_t>& out) override {
        if (!setUp_) return setUp_;
        const uint64_t seq = takeForSealing();
        std::array<uint8_t, kMacLength + kMaxPadding> tail;
        const auto tag = mac(seq, type, version, plain);
        if (!tag) return tag.error();
        std::copy(tag->begin(), tag->end(), tail.begin());
        const size_t padding = blockSize_ - (plain.size() + kMacLength) % blockSize_;
        std::fill_n(tail.begin() + kMacLength, padding, uint8_t(padding - 1));

        const Result<EVP_CIPHER_CTX*> ctx = ctx_.get(1);
        if (!ctx) return ctx.error();
        if (explicitIv_) {
            out.resize(out.size() + blockSize_);
            const std::span<uint8_t> iv = std::span(out).last(blockSize_);
            randomBytes(iv);
            if (Result<void> r =
                    checked(EVP_CipherInit_ex(*ctx, nullptr, nullptr, nullptr, iv.data(), -1), "EVP_CipherInit_ex");
                !r)
                return r;
        }
        const size_t at = out.size();
        out.resize(at + plain.size() + kMacLength + padding);
        const Result<size_t> n = update(*ctx, plain, &out[at]);
        if (!n) return n.error();
        const Result<size_t> rest = update(*ctx, std::span(tail).first(kMacLength + padding), &out[at + *n]);
        if (!rest) return rest.error();
        return {};
    }

    Result<std::span<uint8_t>> open(uint8_t type, uint16_t version, std::span<uint8_t> fragment) override {
        const size_t ivLength = explicitIv_ ? blockSize_ : 0;
        if (fragment.size() < ivLength + kMacLength + 1 || (fragment.size() - ivLength) % blockSize_ != 0 ||
            exhausted())
            return badRecordMac();
        if (!setUp_) return setUp_.error();
        const uint64_t seq = take();
        const Result<EVP_CIPHER_CTX*> ctx = ctx_.get(0);
        if (!ctx) return ctx.error();
        if (explicitIv_)
            if (Result<void> r = checked(EVP_CipherInit_ex(*ctx, nullptr, nullptr, nullptr, fragment.data(), -1),
                                         "EVP_CipherInit_ex");
                !r)
                return r.error();
        const std::span<uint8_t> data = fragment.subspan(ivLength);
        if (const Result<size_t> r = update(*ctx, data, data.data()); !r) return r.error();

        const size_t n = data.size();
        const size_t padLength = data[n - 1];
        size_t good = ~lessMask(n, padLength + 1 + kMacLength);
        const size_t window = std::min(n, kMaxPadding);
        for (size_t i = 1; i < window; ++i) {
            const size_t inPadding = ~lessMask(padLength, i);
            good &= ~(inPadding & ~equalMask(data[n - 1 - i], padLength));
        }
        // With bad padding, go on as if there were none.
        const size_t padding = ((padLength + 1) & good) | (1 & ~good);
        const size_t plainLength = n - padding - kMacLength;
        const auto expected = mac(seq, type, version, data.first(plainLength));
        if (!expected) return expected.error();
        if (Result<void> r = hashDummyBlocks(macBlocks(n - 1 - kMacLength) - macBlocks(plainLength)); !r)
            return r.error();
        const auto received = receivedMac(data, plainLength);
        good &= equalMask(CRYPTO_memcmp(expected->data(), received.data(), kMacLength), 0);
        if (!good) return badRecordMac();
        return data.first(plainLength);
    }

private:
    // HMAC-SHA1 keyed with `macKey`, and SHA-1 for the dummy blocks.
    Result<void> setUpMac(std::span<const uint8_t> macKey) {
        static const MacPtr hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
        if (!hmac) return internalFailure("tls: EVP_MAC_fetch failed");
        mac_.reset(allocated(EVP_MAC_CTX_new(hmac.get())));
        dummy_.reset(allocated(EVP_MD_CTX_new()));
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA1"), 0),
            OSSL_PARAM_construct_end(),
        };
        return checked(EVP_MAC_init(mac_.get(), macKey.data(), macKey.size(), params), "EVP_MAC_init");
    }

    Result<std::array<uint8_t, kMacLength>> mac(uint64_t seq, uint8_t type, uint16_t version,
                                                std::span<const uint8_t> data) {
        const auto ad = additionalData(seq, type, version, data.size());
        std::array<uint8_t, kMacLength> out;
        size_t length = 0;
        // Without a key the context keeps the one it was given first.
        const Result<void> done = checked(EVP_MAC_init(mac_.get(), nullptr, 0, nullptr) == 1 &&
                                              EVP_MAC_update(mac_.get(), ad.data(), ad.size()) == 1 &&
                                              EVP_MAC_update(mac_.get(), data.data(), data.size()) == 1 &&
                                              EVP_MAC_final(mac_.get(), out.data(), &length, out.size()) == 1,
                                          "HMAC");
        if (!done) return done.error();
        return out;
    }

    // SHA-1 blocks of the inner hash for `length` bytes of data: the 13
    // bytes in front, then 9 or more bytes of SHA-1's own padding.
    static size_t macBlocks(size_t length) { return (13 + length + 8) / 64 + 1; }

    Result<void> hashDummyBlocks(size_t count) {
        static const std::array<uint8_t, 64> block{};
        bool ok = EVP_DigestInit_ex(dummy_.get(), EVP_sha1(), nullptr) == 1;
        for (size_t i = 0; i < count; ++i) ok &= EVP_DigestUpdate(dummy_.get(), block.data(), block.size()) == 1;
        return checked(ok, "SHA-1");
    }

    // The MAC that follows `plainLength` bytes of `data`, read without
    // indexing by the secret length: every byte of the last 276 is visited
    // and kept under a mask, rotated by its position, and the rotation is
    // undone by visiting every possible amount.
    static std::array<uint8_t, kMacLength> receivedMac(std::span<const uint8_t> data, size_t plainLength) {
        const size_t n = data.size();
        const size_t first = n > kMacLength + kMaxPadding ? n - kMacLength - kMaxPadding : 0;
        std::array<uint8_t, kMacLength> rotated{};
        size_t rotation = 0;
        for (size_t j = first, k = 0; j < n; ++j, k = k + 1 == kMacLength ? 0 : k + 1) {
            const size_t inMac = ~lessMask(j, plainLength) & lessMask(j, plainLength + kMacLength);
            rotated[k] |= uint8_t(data[j] & inMac);
            rotation |= k & equalMask(j, plainLength);
        }
        std::array<uint8_t, kMacLength> out{};
        for (size_t i = 0; i < kMacLength; ++i)
            for (size_t r = 0; r < kMacLength; ++r)
                out[i] |= uint8_t(rotated[(i + r) % kMacLength] & equalMask(r, rotation));
        return out;
    }

    KeyedContext ctx_;
    size_t blockSize_;
    bool explicitIv_;
    MacContextPtr mac_;
    DigestContextPtr dummy_;
    Result<void> setUp_;
};

}  // namespace

std::unique_ptr<RecordCipher> makeRecordCipher(const Suite& suite, uint16_t version, std::span<const uint8_t> key,
                                               std::span<const uint8_t> iv, std::span<const uint8_t> macKey) {
    const bool explicitIv = version >= kTls11;
    switch (suite.bulk) {
    case Bulk::aes128Gcm: return std::make_unique<AeadCipher>(EVP_aes_128_gcm(), key, iv, true);
    case Bulk::aes256Gcm: return std::make_unique<AeadCipher>(EVP_aes_256_gcm(), key, iv, true);
    case Bulk::chacha20Poly1305: return std::make_unique<AeadCipher>(EVP_chacha20_poly1305(), key, iv, false);
    case Bulk::aes128Cbc: return std::make_unique<CbcCipher>(EVP_aes_128_cbc(), key, iv, macKey, explicitIv);
    case Bulk::aes256Cbc: return std::make_unique<CbcCipher>(EVP_aes_256_cbc(), key, iv, macKey, explicitIv);
    case Bulk::tripleDesCbc: return std::make_unique<CbcCipher>(EVP_des_ede3_cbc(), key, iv, macKey, explicitIv);
    }
    return nullptr;
}

}  // namespace tls
