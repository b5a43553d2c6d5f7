// Owning pointers for the OpenSSL objects the TLS code holds.
#pragma once

#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace tls {

// Stateless deleter that calls the OpenSSL free function given as the template argument, so each
// unique_ptr alias below stores no function pointer.
template <auto Free>
struct OpenSslFree {
    // Templated on T so one deleter works for whatever pointee its unique_ptr holds.
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;
using PkeyContextPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSslFree<EVP_PKEY_CTX_free>>;
using CipherContextPtr = std::unique_ptr<EVP_CIPHER_CTX, OpenSslFree<EVP_CIPHER_CTX_free>>;
using DigestContextPtr = std::unique_ptr<EVP_MD_CTX, OpenSslFree<EVP_MD_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree<X509_free>>;

}  // namespace tls
