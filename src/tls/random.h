// Random bytes for handshakes and explicit IVs. A build with
// TLS_FIXED_RANDOM gives fixed bytes instead, so that fuzzing replays.
#pragma once

#include <cstdint>
#include <span>

namespace tls {

void randomBytes(std::span<uint8_t> into);

}  // namespace tls
