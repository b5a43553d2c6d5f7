// libcrypto calls that fail only when memory runs out (or when we misuse
// them) end like any other failed allocation.
#pragma once

#include <new>

namespace tls {

inline void mustSucceed(int rc) {
    if (rc <= 0) throw std::bad_alloc();
}

template <class T> T* mustSucceed(T* made) {
    if (!made) throw std::bad_alloc();
    return made;
}

}  // namespace tls
