// How libcrypto calls fail. An allocation that returns null means memory
// ran out, which ends the process like any other failed allocation. Any
// other failure is a fault of ours (a misuse, a broken provider): it
// becomes an internal failure value, so that only the handshake or the
// record at hand fails and its connection is closed.
#pragma once

#include <new>
#include <openssl/err.h>
#include <string>

#include "base/result.h"

namespace tls {

template <class T>
T* allocated(T* made) {
    if (!made) throw std::bad_alloc();
    return made;
}

// `rc` as libcrypto's functions return it: 1 (or more) for success.
inline Result<void> checked(int rc, const char* call) {
    if (rc > 0) return {};
    ERR_clear_error();
    return internalFailure(std::string("tls: ") + call + " failed");
}

}  // namespace tls
