#include "tls/random.h"

#include <algorithm>
#include <cstdlib>
#include <openssl/rand.h>

namespace tls {

void randomBytes(std::span<uint8_t> into) {
#ifdef TLS_FIXED_RANDOM
    std::fill(into.begin(), into.end(), uint8_t(0x42));
#else
    // Without randomness no handshake is safe; there is nothing to fall back on.
    if (RAND_bytes(into.data(), int(into.size())) != 1) std::abort();
#endif
}

}  // namespace tls
