// Shared pieces of the TLS tests: a temporary folder, certificates made
// with the openssl command, and TLS sessions over memory BIOs.
#pragma once

#include "common/LibSslApis.h"
#include "common/SslPtr.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace QelTlsTest {

using namespace QelCommon;

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qeltls.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string File(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

struct CommandResult {
    int Status = -1;
    std::string Output;
};

// Runs a shell command, standard error joined to the output.
inline CommandResult RunShell(const std::string& command)
{
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        result.Output.append(buf, n);
    int status = ::pclose(pipe);
    result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

struct CertFiles {
    std::string Cert;
    std::string Key;
};

// A self-signed P-256 certificate for the common name cn; DER when der.
// extraOptions go to openssl req as they are (an -addext, say).
inline CertFiles MakeCert(const TempDir& dir, const std::string& cn, bool der = false,
                          const std::string& extraOptions = "")
{
    CertFiles files{dir.File(cn + (der ? ".DER" : ".pem")), dir.File(cn + ".key")};
    auto r = RunShell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                 " -subj /CN=" + cn + " -keyout " + files.Key + " -out " + files.Cert +
                 (der ? " -outform DER" : "") + " " + extraOptions);
    if (r.Status != 0)
        throw std::runtime_error("openssl req failed: " + r.Output);
    return files;
}

// A session with two memory BIOs that report "retry" when empty.
struct MemSession {
    SslPtr Ssl;
    BIO* In = nullptr;   // network bytes in
    BIO* Out = nullptr;  // network bytes out
};

inline MemSession NewMemSession(SSL_CTX* ctx, bool server)
{
    MemSession s;
    s.Ssl.reset(SSL_new(ctx));
    if (!s.Ssl)
        throw std::runtime_error("SSL_new failed");
    s.In = BIO_new(BIO_s_mem());
    s.Out = BIO_new(BIO_s_mem());
    LibSslApis::BIO_set_mem_eof_return(s.In, -1);
    LibSslApis::BIO_set_mem_eof_return(s.Out, -1);
    SSL_set_bio(s.Ssl.get(), s.In, s.Out);
    if (server)
        SSL_set_accept_state(s.Ssl.get());
    else
        SSL_set_connect_state(s.Ssl.get());
    return s;
}

inline std::vector<std::uint8_t> Drain(BIO* bio)
{
    std::vector<std::uint8_t> out;
    std::uint8_t buf[4096];
    int n;
    while ((n = BIO_read(bio, buf, sizeof buf)) > 0)
        out.insert(out.end(), buf, buf + n);
    return out;
}

inline void Feed(BIO* bio, const std::vector<std::uint8_t>& bytes)
{
    if (!bytes.empty()) {
        ASSERT_EQ(BIO_write(bio, bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
    }
}

// Drives both hand-shakes until they are done or one fails.
inline bool HandShake(MemSession& client, MemSession& server)
{
    // SSL_get_error reads the BIO's retry flags: ask before feeding it.
    for (int round = 0; round < 20; ++round) {
        int c = SSL_do_handshake(client.Ssl.get());
        bool clientFailed = c != 1 && SSL_get_error(client.Ssl.get(), c) != SSL_ERROR_WANT_READ;
        Feed(server.In, Drain(client.Out));
        int s = SSL_do_handshake(server.Ssl.get());
        bool serverFailed = s != 1 && SSL_get_error(server.Ssl.get(), s) != SSL_ERROR_WANT_READ;
        Feed(client.In, Drain(server.Out));
        if (c == 1 && s == 1)
            return true;
        if (clientFailed || serverFailed)
            return false;
    }
    return false;
}

inline SslCtxPtr NewClientCtx(LibSslApis::SSL_VERSIONS maxVersion = LibSslApis::SSL_VERSIONS::ZERO)
{
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    LibSslApis::SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
    return ctx;
}

// The common name of the certificate a client session got.
inline std::string PeerCommonName(SSL* client)
{
    X509Ptr cert(SSL_get1_peer_certificate(client));
    if (!cert)
        return {};
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, buf, sizeof buf);
    return buf;
}

}  // namespace QelTlsTest
