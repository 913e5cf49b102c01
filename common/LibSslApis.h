// The OpenSSL calls of the system, in one place. The library is linked
// normally; every plain function is the OpenSSL function itself under its C
// name. OpenSSL's function-like macros that the system uses are replaced by
// small functions of the same name: this header removes those macro names,
// so after including it they are reached as LibSslApis::NAME.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <string>

#undef SSL_library_init
#undef SSLv23_server_method
#undef SSLv23_client_method
#undef SSL_CTX_set_tlsext_servername_callback
#undef SSL_CTX_set_tlsext_servername_arg
#undef SSL_set_tlsext_host_name
#undef SSL_CTX_set_min_proto_version
#undef SSL_CTX_set_max_proto_version
#undef SSL_set_min_proto_version
#undef SSL_set_max_proto_version
#undef SSL_CTX_set1_groups_list
#undef BIO_set_mem_eof_return
#undef BIO_pending
#undef BIO_flush
#undef BIO_get_retry_flags
#undef BIO_clear_retry_flags
#undef BIO_should_retry
#undef BIO_set_retry_read
#undef BIO_set_retry_write

namespace QelCommon::LibSslApis {

// The error, file-type, server-name-result and BIO-flag values are OpenSSL's
// own constants under their OpenSSL names (SSL_ERROR_WANT_READ,
// SSL_FILETYPE_PEM, SSL_TLSEXT_ERR_NOACK, BIO_FLAGS_SHOULD_RETRY, ...).
static_assert(SSL_ERROR_NONE == 0 && SSL_ERROR_SSL == 1 && SSL_ERROR_WANT_READ == 2 &&
              SSL_ERROR_WANT_WRITE == 3 && SSL_ERROR_WANT_X509_LOOKUP == 4 &&
              SSL_ERROR_SYSCALL == 5 && SSL_ERROR_ZERO_RETURN == 6 &&
              SSL_ERROR_WANT_CONNECT == 7 && SSL_ERROR_WANT_ACCEPT == 8);
static_assert(SSL_FILETYPE_PEM == 1 && SSL_FILETYPE_ASN1 == 2);
static_assert(SSL_TLSEXT_ERR_OK == 0 && SSL_TLSEXT_ERR_ALERT_WARNING == 1 &&
              SSL_TLSEXT_ERR_ALERT_FATAL == 2 && SSL_TLSEXT_ERR_NOACK == 3);
static_assert(BIO_FLAGS_READ == 1 && BIO_FLAGS_WRITE == 2 && BIO_FLAGS_IO_SPECIAL == 4 &&
              BIO_FLAGS_SHOULD_RETRY == 8);

enum class SSL_VERSIONS : int {
    ZERO = 0,
    SSL3 = SSL3_VERSION,
    TLS1_0 = TLS1_VERSION,
    TLS1_1 = TLS1_1_VERSION,
    TLS1_2 = TLS1_2_VERSION,
    TLS1_3 = TLS1_3_VERSION,
};

using DeleServerNameCallback = int (*)(SSL* ssl, int* alert, void* arg);
using DeleSslVerifyCallback = SSL_verify_cb;

// Plain functions, bound under their C names.
using ::OPENSSL_init_ssl;
using ::TLS_server_method;
using ::TLS_client_method;
using ::SSL_CTX_new;
using ::SSL_CTX_free;
using ::SSL_CTX_set_options;
using ::SSL_CTX_get_options;
using ::SSL_CTX_clear_options;
using ::SSL_get_options;
using ::SSL_set_options;
using ::SSL_clear_options;
using ::SSL_CTX_use_certificate_file;
using ::SSL_CTX_use_PrivateKey_file;
using ::SSL_CTX_check_private_key;
using ::SSL_CTX_load_verify_locations;
using ::SSL_CTX_set_verify_depth;
using ::SSL_CTX_set_verify;
using ::SSL_CTX_get_verify_mode;
using ::SSL_CTX_get_verify_callback;
using ::SSL_CTX_set_session_id_context;
using ::SSL_CTX_set_generate_session_id;
using ::SSL_has_matching_session_id;
using ::SSL_CTX_set_cipher_list;
using ::SSL_CTX_get_ciphers;
using ::SSL_ctrl;
using ::SSL_new;
using ::SSL_free;
using ::SSL_set_fd;
using ::SSL_connect;
using ::SSL_set_bio;
using ::SSL_set_accept_state;
using ::SSL_do_handshake;
using ::SSL_is_init_finished;
using ::SSL_read;
using ::SSL_write;
using ::SSL_get_error;
using ::SSL_pending;
using ::SSL_shutdown;
using ::SSL_get_servername;
using ::SSL_get_SSL_CTX;
using ::SSL_set_SSL_CTX;
using ::SSL_get_ciphers;
// The verify mode is passed as given, also without a callback: mode
// SSL_VERIFY_PEER with OpenSSL's own check is a valid setting.
using ::SSL_set_verify;
using ::SSL_set_verify_depth;
using ::BIO_new;
using ::BIO_s_mem;
using ::BIO_ctrl;
using ::BIO_read;
using ::BIO_write;
using ::BIO_set_flags;
using ::BIO_clear_flags;
using ::BIO_test_flags;
using ::ERR_get_error;
using ::ERR_error_string_n;
using ::RAND_bytes;

inline long SSL_CTX_Ctrl(SSL_CTX* ctx, int cmd, long larg, void* parg)
{
    return ::SSL_CTX_ctrl(ctx, cmd, larg, parg);
}
inline long SSL_CTX_CallBack_Ctrl(SSL_CTX* ctx, int cmd, void (*fp)(void))
{
    return ::SSL_CTX_callback_ctrl(ctx, cmd, fp);
}

// Former macros.
inline int SSL_library_init() { return ::OPENSSL_init_ssl(0, nullptr); }
inline const SSL_METHOD* SSLv23_server_method() { return ::TLS_server_method(); }
inline const SSL_METHOD* SSLv23_client_method() { return ::TLS_client_method(); }
long SSL_CTX_set_tlsext_servername_callback(SSL_CTX* ctx, DeleServerNameCallback cb);
long SSL_CTX_set_tlsext_servername_arg(SSL_CTX* ctx, void* arg);
long SSL_set_tlsext_host_name(SSL* ssl, const std::string& hostname);
long SSL_CTX_set_min_proto_version(SSL_CTX* ctx, SSL_VERSIONS version);
long SSL_CTX_set_max_proto_version(SSL_CTX* ctx, SSL_VERSIONS version);
long SSL_set_min_proto_version(SSL* ssl, SSL_VERSIONS version);
long SSL_set_max_proto_version(SSL* ssl, SSL_VERSIONS version);
// Sets the key-exchange groups by name, e.g. "prime256v1"; 1 is success.
long SSL_CTX_set1_groups_list(SSL_CTX* ctx, const char* groups);
long BIO_set_mem_eof_return(BIO* bio, long value);
// Both throw std::invalid_argument when given no BIO.
long BIO_pending(BIO* bio);
long BIO_flush(BIO* bio);
inline int BIO_get_retry_flags(BIO* bio) { return ::BIO_test_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY); }
inline void BIO_clear_retry_flags(BIO* bio) { ::BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY); }
inline bool BIO_should_retry(BIO* bio) { return ::BIO_test_flags(bio, BIO_FLAGS_SHOULD_RETRY) != 0; }
inline void BIO_set_retry_read(BIO* bio) { ::BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY); }
inline void BIO_set_retry_write(BIO* bio) { ::BIO_set_flags(bio, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY); }

// "SSL_ERROR_WANT_READ" for 2 and so on for 0 to 8, else the number.
std::string SslErrorName(int error);

inline constexpr bool SSL_IS_LOW = false;

}  // namespace QelCommon::LibSslApis
