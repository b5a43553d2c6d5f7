// Plays arbitrary bytes as a TLS server's answer to our ClientHello, whole
// and in pieces: the first control byte says where the first piece ends,
// the second the step (one byte at a time when the input is short). Both
// must end alike, with the same events, plaintext and failure; once the
// input has ended the engine must decide, and a failure must stick.
//
// The build fixes the random bytes, so the client random is always the
// same and the seeds, recorded from openssl s_server answering that very
// ClientHello, carry key exchange signatures that hold. Their certificates
// for "localhost" come from the root below, which is the only one trusted,
// and are verified at a fixed time within their validity: the target reads
// no file and no clock.
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "split_input.h"
#include "tls/engine.h"

namespace {

using tls::ClientEngine;
using Event = ClientEngine::Event;

constexpr char kRootPem[] = R"(-----BEGIN CERTIFICATE-----
MIIBjzCCATWgAwIBAgIUC6czhiCuZV8ta6ieGMvHuEx4ImAwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJRnV6eiBSb290MCAXDTI2MTIxNDIyMDYxOVoYDzIxMjYxMTIw
MjIwNjE5WjAUMRIwEAYDVQQDDAlGdXp6IFJvb3QwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAASkcihZTjmzy+x3jx5Qfe38fT+g6DGaG6PIS8ncMFhaI0r2t1xeLPIc
wcRrud3ZvFmVgRGrvgCfeOir7hh5BV84o2MwYTAdBgNVHQ4EFgQUH1gGxLrAh3gy
m4mvD329Y6fhd2wwHwYDVR0jBBgwFoAUH1gGxLrAh3gym4mvD329Y6fhd2wwDwYD
VR0TAQH/BAUwAwEB/zAOBgNVHQ8BAf8EBAMCAQYwCgYIKoZIzj0EAwIDSAAwRQIg
FFOK+xAdlOEPhTW1S6rSPL9xD8Ksr2uv68zF2nVEGAsCIQDVz3+wbqTFU6DgkyJS
HIMsTKcW9Gl2pZ0DPdX+RKQuiw==
-----END CERTIFICATE-----
)";

// 2027-01-01 00:00:00 UTC.
constexpr std::time_t kVerifiedAt = 1798761600;

tls::TrustStorePtr fuzzRoot() {
    tls::TrustStorePtr store(X509_STORE_new(), X509_STORE_free);
    const std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new_mem_buf(kRootPem, sizeof kRootPem - 1), BIO_free);
    const tls::X509Ptr root(PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr));
    if (!store || !root || X509_STORE_add_cert(store.get(), root.get()) != 1) __builtin_trap();
    return store;
}

struct Outcome {
    std::vector<Event> events;  // all but needMore, whose count depends on the pieces
    std::string plaintext, failure;
    bool operator==(const Outcome&) const = default;
};

Outcome converse(std::string_view input, size_t arrived, size_t step) {
    static const tls::ChainVerifier verify = tls::verifierTrusting(fuzzRoot(), kVerifiedAt);
    ClientEngine engine("localhost", {"h2", "http/1.1"}, verify);
    Outcome o;
    size_t fed = 0;
    bool ended = false;
    for (;;) {
        const Event e = engine.next();
        (void)engine.takeOutput();
        if (e == Event::failed || e == Event::closed) {
            o.events.push_back(e);
            if (e == Event::failed) o.failure = engine.error().text;
            if (engine.next() != e) __builtin_trap();
            return o;
        }
        if (e == Event::data) o.plaintext.append(engine.data().begin(), engine.data().end());
        if (e != Event::needMore) {
            o.events.push_back(e);
            continue;
        }
        if (ended) __builtin_trap();
        if (fed == input.size()) {
            engine.feedEnd();
            ended = true;
            continue;
        }
        const size_t n = std::min(arrived, input.size()) - fed;
        engine.feed({reinterpret_cast<const uint8_t*>(input.data()) + fed, n});
        fed += n;
        arrived = fed + step;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto in = splitInput(data, size);
    if (!in) return 0;
    if (!(converse(in->input, in->input.size(), 1) == converse(in->input, in->first, in->step))) __builtin_trap();
    return 0;
}
