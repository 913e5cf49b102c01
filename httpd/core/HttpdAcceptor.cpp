/*
 * Turns an accepted descriptor into a connection that reads requests, or turns it away.
 * OnAcceptEvent sets the socket options, then wraps a plain connection at once or sends an HTTPS
 * one through SSLHandshake, whose callback wraps it with its TLS unit. Both paths meet in
 * NewRequest, which checks the stop flags, the total cap and the per-address limit in that order
 * before it creates the RequestContext and starts it with ToNext.
 */
#include "httpd/core/HttpdAcceptor.h"

#include "common/QelFuncs.h"
#include "common/UnixSocketApis.h"
#include "httpd/core/HttpdHttpHandles.h"
#include "httpd/core/Log.h"
#include "httpd/core/RequestContext.h"
#include "net/EventLoops.h"
#include "net/QelSocketConnCounter.h"
#include "net/SslAcceptor.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace QelHttpd {

using QelNetEngine::Sockets::QelSocket;
using QelNetEngine::Sockets::QelSocketConnCounter;

namespace {

// Marks a cap not yet computed; passing this value to SetConnectionCap makes the next
// ConnectionCap compute it again.
constexpr int64_t kCapUnset = -1;
std::atomic<int64_t> g_cap{kCapUnset};

void ShutdownAndClose(int fd)
{
    if (fd > 3) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
}

}  // namespace

int64_t HttpdAcceptor::ConnectionCap()
{
    int64_t cap = g_cap.load();
    if (cap == kCapUnset) {
        // Holds back 128 descriptors for uses other than connections: an open-file limit of 65536
        // gives 65408, while 1048576 gives 100000.
        cap = std::min<int64_t>(int64_t(QelCommon::QelFuncs::ScOpenMAX()) - 128, 100000);
        int64_t expected = kCapUnset;
        // If another thread stored a cap meanwhile, the exchange fails and leaves that value in
        // expected, so a value from SetConnectionCap is not overwritten.
        if (!g_cap.compare_exchange_strong(expected, cap))
            cap = expected;
    }
    return cap;
}

void HttpdAcceptor::SetConnectionCap(int64_t cap) noexcept { g_cap.store(cap); }

std::span<const uint8_t> HttpdAcceptor::OverCapResponse()
{
    // The text is static because the returned span only points into it and SendAsync may still
    // read it after the caller has returned.
    static const std::string text = [] {
        const std::string notice = "The number of connections exceeds the server's limit.";
        return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nServer: Qel\r\n"
               "Content-Length: " +
               std::to_string(notice.size()) + "\r\nConnection: close\r\n\r\n" + notice;
    }();
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

void HttpdAcceptor::OnAcceptEvent(int fd, bool isHttps, const QelCommon::QelNetAddress& remote)
{
    QelCommon::UnixSocketApis::SetNoDelay(fd, true);
    QelCommon::UnixSocketApis::SetRecvTimeout(fd, 3000);
    QelCommon::UnixSocketApis::SetSendTimeout(fd, 3000);
    if (isHttps) {
        SSLHandshake(fd, remote);
        return;
    }
    try {
        if (fd <= 0)
            throw std::runtime_error("QelSocket: Create Socket failure:The socket handle illegal (socket fd=" +
                                     std::to_string(fd) + ")");
        NewRequest(QelSocket::CreateSocket(fd, {}, remote));
    } catch (...) {
        ShutdownAndClose(fd);
    }
}

void HttpdAcceptor::SSLHandshake(int fd, const QelCommon::QelNetAddress& remote)
{
    try {
        auto acceptor = std::make_shared<QelNetEngine::SslAcceptor>(
            [remote](const std::shared_ptr<QelNetEngine::SslAcceptor>& done) {
                if (!done)
                    return;
                auto unit = done->MakeSslUnit();
                // From here the callback owns the descriptor, so each way out must close it or
                // pass it to a QelSocket.
                const int sock = done->ReleaseSocketFd();
                if (!unit || sock <= 0) {
                    done->Close();
                    if (sock > 0)
                        ::close(sock);
                    return;
                }
                try {
                    auto socket = QelSocket::CreateSocket(sock, std::move(unit), {}, remote);
                    // The hand-shake ran on the general pool; the requests
                    // run on the connection's loop.
                    if (QelNetEngine::EventLoops::Enabled())
                        QelNetEngine::EventLoops::RunOnLoop(sock, [socket] { NewRequest(socket); });
                    else
                        NewRequest(socket);
                } catch (...) {
                    ShutdownAndClose(sock);
                }
            });
        acceptor->SocketFd = fd;
        acceptor->RemoteAddr = remote;
        acceptor->AsyncStart();
    } catch (...) {
        ShutdownAndClose(fd);
    }
}

// Takes a wrapped connection, plain or TLS, and either starts its first request or closes it.
void HttpdAcceptor::NewRequest(const std::shared_ptr<QelSocket>& socket)
{
    if (Closed.load() || Stopping.load()) {
        socket->Close();
        return;
    }
    if (QelSocketConnCounter::Count() > ConnectionCap()) {
        // The lambda holds the socket until the answer has been sent or has failed, and closes it
        // in both cases.
        socket->SendAsync(OverCapResponse(), 5, [socket](bool) { socket->Close(); });
        return;
    }
    const int32_t perIp = MaxConnPerIp.load();
    // The new connection is already in the count, hence the strict comparison: with a limit of 10
    // the eleventh is refused.
    if (perIp > 0 && QelSocketConnCounter::GetConnections(socket->RemoteAddrInfo().AddressID) > perIp) {
        socket->SendAsync(Httpd::HttpdHttpHandles::HttpHandle_429(), 5, [socket](bool) { socket->Close(); });
        return;
    }
    std::shared_ptr<RequestContext> context;
    try {
        context = std::make_shared<RequestContext>(socket);
        context->ToNext();
    } catch (const std::exception& e) {
        // The context is null when its constructor threw; once it exists it is freed before the
        // socket is closed.
        if (context)
            context->Free();
        socket->Close();
        Log::WriteSysLog(std::string("* Error: QelHttpd.RequesCore.OnNewConnected(...):\n") + e.what());
    } catch (...) {
        if (context)
            context->Free();
        socket->Close();
        Log::WriteSysLog("* Error: QelHttpd.RequesCore.OnNewConnected(...):\nunknown error");
    }
}

}  // namespace QelHttpd
