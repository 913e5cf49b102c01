// SslConnector: the client side of a TLS connection to an upstream server.
// The hand-shake runs blocking on the caller's thread; then the descriptor
// goes back to non-blocking mode, the session moves onto two memory BIOs
// and a QelSocket carries the connection on.
//
// The target is verified: its certificate chain against the trusted
// certificates (the system's default paths unless SetTrustFile chose a
// file), and its certificate against the name connected to, or against
// the peer's IP address when no name is given.
//
// All connections share one client context, made on the class's first
// use. When that fails, that use and every later one throw
// SslConnectorInitError with the first failure.
#pragma once

#include "common/Completion.h"
#include "net/InitOnce.h"
#include "net/QelSocket.h"

#include <cstdint>
#include <memory>
#include <string>

namespace QelNetEngine {

class SslConnectorInitError : public InitializationError {
public:
    explicit SslConnectorInitError(std::exception_ptr inner);
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

class SslConnector : public std::enable_shared_from_this<SslConnector> {
public:
    using ConnectCallback = QelCommon::Completion<void(std::shared_ptr<Sockets::QelSocket>)>;

    static constexpr uint32_t MinStepMs = 1000;
    static constexpr uint32_t MaxStepMs = 6000;
    static constexpr int ConnectTimeoutMs = 5000;
    static constexpr uint32_t AsyncStepMs = 3000;

    // Trusts the certificates of this PEM file instead of the system's
    // default paths. Only before the class's first use (tests); false
    // afterwards, when it has no effect.
    static bool SetTrustFile(const std::string& caFile);

    // A TLS client connection over the connected TCP descriptor sock, each
    // send and receive of the hand-shake bounded by tm_out milliseconds
    // (kept within 1000..6000). Sends domain as the server name when it is
    // not empty. Null on any failure; the descriptor then stays the
    // caller's. Throws std::invalid_argument("socket fd eeror") for sock
    // below 3.
    static std::shared_ptr<Sockets::QelSocket> SSL_Connection(int sock, const std::string& domain, uint32_t tm_out);

    // The self-contained form: connects to ip_or_host:port itself (a port
    // above 65535 becomes 443; an empty domain becomes ip_or_host).
    // Throws std::invalid_argument for an empty ip_or_host or a missing
    // callback. Hold it in a shared_ptr for DoConnectAsync.
    SslConnector(std::string ip_or_host, int port, std::string domain, ConnectCallback callback);

    // Runs Do_Connect on the general thread pool.
    void DoConnectAsync();
    // Connects, runs the hand-shake with 3000 ms per step and calls the
    // callback with the connection, or null on any failure (then the
    // descriptor made here is closed).
    void Do_Connect();

private:
    static SSL_CTX* ClientContext();

    ConnectCallback _completeCallback;
    std::string _ip_or_host;
    std::string _domain;
    int32_t _port;
};

}  // namespace QelNetEngine
