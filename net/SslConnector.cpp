#include "net/SslConnector.h"

#include "common/LibSslApis.h"
#include "common/Libc.h"
#include "common/SslPtr.h"
#include "common/SslUnit.h"
#include "common/ThreadPool.h"
#include "common/UnhandledException.h"
#include "common/UniqueFd.h"
#include "common/UnixSocketApis.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <mutex>
#include <netinet/in.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <sys/socket.h>

namespace QelNetEngine {

namespace {

namespace Api = QelCommon::LibSslApis;
using QelCommon::UnixSocketApis;
using Sockets::QelSocket;

struct ClientState {
    InitOnce init;
    std::mutex settingsLock;
    std::string trustFile;  // empty: the system's default trust paths
    SSL_CTX* ctx = nullptr;  // lives for the process
};

// Never destroyed: connections may still use the context while the
// process ends.
ClientState& State()
{
    static ClientState* const state = std::make_unique<ClientState>().release();
    return *state;
}

void MakeClientContext()
{
    ClientState& state = State();
    Api::OPENSSL_init_ssl(0, nullptr);
    SSL_CTX* ctx = Api::SSL_CTX_new(Api::TLS_client_method());
    if (!ctx)
        throw std::runtime_error("Call 'SSL_CTX_new(...)' return:0");
    QelCommon::SslCtxPtr owned(ctx);
    Api::SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    std::string trustFile;
    {
        std::lock_guard lock(state.settingsLock);
        trustFile = state.trustFile;
    }
    if (trustFile.empty()) {
        // Without the paths nothing verifies, so every hand-shake fails.
        SSL_CTX_set_default_verify_paths(ctx);
    } else if (Api::SSL_CTX_load_verify_locations(ctx, trustFile.c_str(), nullptr) != 1) {
        ERR_clear_error();
        throw std::runtime_error("Call 'SSL_CTX_load_verify_locations(" + trustFile + ")' failed");
    }
    state.ctx = owned.release();
}

// The name or address the target's certificate must carry: domain (a
// host name, or an IP address written as text), else the connected
// peer's address. False when there is none to check.
bool SetVerifyTarget(SSL* ssl, int sock, const std::string& domain)
{
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (!domain.empty()) {
        in6_addr probe{};
        const bool isAddress = ::inet_pton(AF_INET, domain.c_str(), &probe) == 1 ||
                               ::inet_pton(AF_INET6, domain.c_str(), &probe) == 1;
        if (isAddress)
            return X509_VERIFY_PARAM_set1_ip_asc(param, domain.c_str()) == 1;
        return SSL_set1_host(ssl, domain.c_str()) == 1;
    }
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return false;
    if (peer.ss_family == AF_INET) {
        const auto& in4 = reinterpret_cast<const sockaddr_in&>(peer);
        return X509_VERIFY_PARAM_set1_ip(param, reinterpret_cast<const unsigned char*>(&in4.sin_addr), 4) == 1;
    }
    if (peer.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
        return X509_VERIFY_PARAM_set1_ip(param, in6.sin6_addr.s6_addr, 16) == 1;
    }
    return false;
}

// The hand-shake over a connected descriptor, stepMs per send and
// receive. Null on failure; the descriptor is left open either way.
std::shared_ptr<QelSocket> Handshake(SSL_CTX* ctx, int sock, const std::string& domain, uint32_t stepMs)
{
    QelCommon::SslPtr ssl(Api::SSL_new(ctx));
    if (!ssl)
        return nullptr;
    if (!domain.empty())
        Api::SSL_set_tlsext_host_name(ssl.get(), domain);
    if (!SetVerifyTarget(ssl.get(), sock, domain))
        return nullptr;

    UnixSocketApis::SetBlock(sock, true);
    UnixSocketApis::SetSendTimeout(sock, stepMs);
    UnixSocketApis::SetRecvTimeout(sock, stepMs);

    ERR_clear_error();
    const bool connected = Api::SSL_set_fd(ssl.get(), sock) == 1 && Api::SSL_connect(ssl.get()) == 1 &&
                           Api::SSL_is_init_finished(ssl.get()) == 1 && Api::SSL_set_fd(ssl.get(), -1) == 1;
    // The thread serves other work next: leave its error queue empty.
    ERR_clear_error();
    if (!connected)
        return nullptr;

    while (UnixSocketApis::SetBlock(sock, false) == -1 && QelCommon::Libc::LastErrno() == EINTR) {
    }

    QelCommon::BioPtr rbio(Api::BIO_new(Api::BIO_s_mem()));
    QelCommon::BioPtr wbio(Api::BIO_new(Api::BIO_s_mem()));
    if (!rbio || !wbio)
        return nullptr;
    // An empty BIO asks for a retry instead of reporting end of file.
    Api::BIO_set_mem_eof_return(rbio.get(), -1);
    Api::BIO_set_mem_eof_return(wbio.get(), -1);
    BIO* in = rbio.release();
    BIO* out = wbio.release();
    Api::SSL_set_bio(ssl.get(), in, out);

    auto unit = std::make_unique<QelCommon::SslUnit>(sock, std::move(ssl), in, out);
    try {
        return QelSocket::CreateSocket(sock, std::move(unit), {}, {});
    } catch (const std::runtime_error&) {
        return nullptr;  // the addresses could not be read: the peer is gone
    }
}

}  // namespace

SslConnectorInitError::SslConnectorInitError(std::exception_ptr inner)
    : InitializationError(inner),
      message_(std::string("QelNetEngine.SslConnector: class initialisation failed: ") +
               QelCommon::UnhandledException::Describe(inner))
{
}

SSL_CTX* SslConnector::ClientContext()
{
    try {
        State().init.Run(MakeClientContext);
    } catch (const InitializationError& e) {
        throw SslConnectorInitError(e.Inner());
    }
    return State().ctx;
}

bool SslConnector::SetTrustFile(const std::string& caFile)
{
    ClientState& state = State();
    std::lock_guard lock(state.settingsLock);
    if (state.init.Succeeded())
        return false;
    state.trustFile = caFile;
    return true;
}

std::shared_ptr<QelSocket> SslConnector::SSL_Connection(int sock, const std::string& domain, uint32_t tm_out)
{
    SSL_CTX* ctx = ClientContext();
    if (sock <= 2)
        throw std::invalid_argument("socket fd eeror");
    return Handshake(ctx, sock, domain, std::clamp(tm_out, MinStepMs, MaxStepMs));
}

SslConnector::SslConnector(std::string ip_or_host, int port, std::string domain, ConnectCallback callback)
    : _completeCallback(std::move(callback)),
      _ip_or_host(std::move(ip_or_host)),
      _domain(std::move(domain)),
      _port(port > 65535 ? 443 : port)
{
    if (_ip_or_host.empty())
        throw std::invalid_argument("ip_or_host");
    if (!_completeCallback)
        throw std::invalid_argument("callbaek");
    if (_domain.empty())
        _domain = _ip_or_host;
}

void SslConnector::DoConnectAsync()
{
    ClientContext();
    QelCommon::ThreadPool::Post([self = shared_from_this()] { self->Do_Connect(); });
}

void SslConnector::Do_Connect()
{
    std::shared_ptr<QelSocket> result;
    QelCommon::UnhandledException::Guard([&] {
        QelCommon::UniqueFd fd(UnixSocketApis::TcpConnect_Nonblock(_ip_or_host, _port, ConnectTimeoutMs));
        if (fd.Get() <= 2) {
            fd.Release();  // 0 (time-out) and -1 (failure) are no descriptors
            return;
        }
        result = Handshake(ClientContext(), fd.Get(), _domain, AsyncStepMs);
        if (result)
            fd.Release();  // the connection's now
    });
    _completeCallback(std::move(result));
}

}  // namespace QelNetEngine
