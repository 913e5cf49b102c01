/*
 * Wraps OpenSSL's generic control calls in typed functions, one fixed command each. Results pass
 * through unchanged, so callers must check them as they would OpenSSL's own. BIO_pending and
 * BIO_flush add a null check, and SslErrorName turns SSL_get_error codes into text for messages.
 */
#include "common/LibSslApis.h"

#include <array>
#include <stdexcept>
#include <string_view>

namespace QelCommon::LibSslApis {

long SSL_CTX_set_tlsext_servername_callback(SSL_CTX* ctx, DeleServerNameCallback cb)
{
    // OpenSSL stores every callback as a generic function pointer and calls
    // it back with its own type.
    return ::SSL_CTX_callback_ctrl(ctx, SSL_CTRL_SET_TLSEXT_SERVERNAME_CB,
                                   reinterpret_cast<void (*)(void)>(cb));
}

// OpenSSL keeps only the pointer, so what it points to must live as long as the callback can run.
long SSL_CTX_set_tlsext_servername_arg(SSL_CTX* ctx, void* arg)
{
    return ::SSL_CTX_ctrl(ctx, SSL_CTRL_SET_TLSEXT_SERVERNAME_ARG, 0, arg);
}

long SSL_set_tlsext_host_name(SSL* ssl, const std::string& hostname)
{
    // OpenSSL copies the name.
    return ::SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                      const_cast<char*>(hostname.c_str()));
}

// ZERO sets no explicit bound: the lowest version the library supports applies here, and the
// highest for the maximum.
long SSL_CTX_set_min_proto_version(SSL_CTX* ctx, SSL_VERSIONS version)
{
    return ::SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, static_cast<long>(version), nullptr);
}

long SSL_CTX_set_max_proto_version(SSL_CTX* ctx, SSL_VERSIONS version)
{
    return ::SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MAX_PROTO_VERSION, static_cast<long>(version), nullptr);
}

long SSL_set_min_proto_version(SSL* ssl, SSL_VERSIONS version)
{
    return ::SSL_ctrl(ssl, SSL_CTRL_SET_MIN_PROTO_VERSION, static_cast<long>(version), nullptr);
}

long SSL_set_max_proto_version(SSL* ssl, SSL_VERSIONS version)
{
    return ::SSL_ctrl(ssl, SSL_CTRL_SET_MAX_PROTO_VERSION, static_cast<long>(version), nullptr);
}

// The cast only satisfies the control call's void* parameter; the list is read, not changed.
long SSL_CTX_set1_groups_list(SSL_CTX* ctx, const char* groups)
{
    return ::SSL_CTX_ctrl(ctx, SSL_CTRL_SET_GROUPS_LIST, 0, const_cast<char*>(groups));
}

// With 0 an empty memory BIO reads as end of file; with -1 it asks for a retry, which suits data
// that arrives later.
long BIO_set_mem_eof_return(BIO* bio, long value)
{
    return ::BIO_ctrl(bio, BIO_C_SET_BUF_MEM_EOF_RETURN, value, nullptr);
}

long BIO_pending(BIO* bio)
{
    if (bio == nullptr)
        throw std::invalid_argument("LibSslApis.BIO_pending(): bio is IntPtr.Zero");
    return ::BIO_ctrl(bio, BIO_CTRL_PENDING, 0, nullptr);
}

long BIO_flush(BIO* bio)
{
    if (bio == nullptr)
        throw std::invalid_argument("LibSslApis.BIO_flush(): bio is IntPtr.Zero");
    return ::BIO_ctrl(bio, BIO_CTRL_FLUSH, 0, nullptr);
}

std::string SslErrorName(int error)
{
    // The position in the table is the error code, an order that the header's static_assert pins
    // to OpenSSL's constants.
    static constexpr std::array<std::string_view, 9> names{
        "SSL_ERROR_NONE",         "SSL_ERROR_SSL",          "SSL_ERROR_WANT_READ",
        "SSL_ERROR_WANT_WRITE",   "SSL_ERROR_WANT_X509_LOOKUP", "SSL_ERROR_SYSCALL",
        "SSL_ERROR_ZERO_RETURN",  "SSL_ERROR_WANT_CONNECT", "SSL_ERROR_WANT_ACCEPT",
    };
    // Testing for a negative value comes before the cast, which would make it a huge index. Codes
    // such as -1 or 9 come back as digits.
    if (error >= 0 && error < static_cast<int>(names.size()))
        return std::string(names[static_cast<std::size_t>(error)]);
    return std::to_string(error);
}

}  // namespace QelCommon::LibSslApis
