// Owning pointers for OpenSSL objects. Each deleter calls the object's own
// free function once; a null pointer is never passed to it.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace QelCommon {

struct SslCtxDeleter {
    void operator()(SSL_CTX* ctx) const noexcept { ::SSL_CTX_free(ctx); }
};
struct SslDeleter {
    // Also frees the BIOs attached with SSL_set_bio.
    void operator()(SSL* ssl) const noexcept { ::SSL_free(ssl); }
};
struct BioDeleter {
    void operator()(BIO* bio) const noexcept { ::BIO_free_all(bio); }
};
struct X509Deleter {
    void operator()(X509* cert) const noexcept { ::X509_free(cert); }
};
struct EvpPkeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept { ::EVP_PKEY_free(key); }
};

using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;
using SslPtr = std::unique_ptr<SSL, SslDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

}  // namespace QelCommon
