#include "httpd/intake/HttpdAcceptor.h"

#include "common/UnixSocketApis.h"
#include "httpd/connection/ConnectionLimit.h"
#include "httpd/connection/HttpdHttpHandles.h"
#include "httpd/connection/RequestContext.h"
#include "httpd/intake/RequestPreprocessor.h"
#include "httpd/logging/Log.h"
#include "httpd/static/StaticFileDescriptors.h"
#include "net/EventLoops.h"
#include "net/QelSocketConnCounter.h"
#include "net/SslAcceptor.h"

#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace QelHttpd {

using QelNetEngine::Sockets::QelSocket;
using QelNetEngine::Sockets::QelSocketConnCounter;

namespace {

std::atomic<HttpdAcceptor::FaultHook> g_faultHook{nullptr};

void Fault(HttpdAcceptor::IntakeStep step)
{
    if (const auto hook = g_faultHook.load(std::memory_order_relaxed))
        hook(step);
}

// For a descriptor no connection object owns yet.
void ShutdownAndClose(int fd)
{
    if (fd > 3) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
}

// Wraps an accepted descriptor and starts its requests. Exactly one owner
// closes it: this function until the connection object exists, that
// object afterwards. onLoop: the step came from another thread and the
// requests belong on the connection's loop.
void WrapAndStart(int fd, std::unique_ptr<QelCommon::SslUnit> ssl, const QelCommon::QelNetAddress& remote,
                  bool onLoop)
{
    std::shared_ptr<QelSocket> socket;
    try {
        Fault(HttpdAcceptor::IntakeStep::Wrap);
        socket = QelSocket::CreateSocket(fd, std::move(ssl), {}, remote);
    } catch (...) {
        ShutdownAndClose(fd);
        return;
    }
    try {
        Fault(HttpdAcceptor::IntakeStep::HandOver);
        if (onLoop && QelNetEngine::EventLoops::Enabled())
            QelNetEngine::EventLoops::RunOnLoop(fd, [socket] { HttpdAcceptor::NewRequest(socket); });
        else
            HttpdAcceptor::NewRequest(socket);
    } catch (...) {
        socket->Close();  // its own close path; a second call does nothing
    }
}

}  // namespace

void HttpdAcceptor::SetFaultHook(FaultHook hook) noexcept { g_faultHook.store(hook); }

void HttpdAcceptor::OnAcceptEvent(int fd, bool isHttps, const QelCommon::QelNetAddress& remote)
{
    QelCommon::UnixSocketApis::SetNoDelay(fd, true);
    QelCommon::UnixSocketApis::SetRecvTimeout(fd, 3000);
    QelCommon::UnixSocketApis::SetSendTimeout(fd, 3000);
    if (isHttps) {
        SSLHandshake(fd, remote);
        return;
    }
    WrapAndStart(fd, nullptr, remote, false);
}

void HttpdAcceptor::SSLHandshake(int fd, const QelCommon::QelNetAddress& remote)
{
    std::shared_ptr<QelNetEngine::SslAcceptor> acceptor;
    try {
        acceptor = std::make_shared<QelNetEngine::SslAcceptor>(
            [remote](const std::shared_ptr<QelNetEngine::SslAcceptor>& done) {
                if (!done)
                    return;
                auto unit = done->MakeSslUnit();
                const int sock = done->ReleaseSocketFd();
                if (!unit || sock <= 0) {
                    done->Close();
                    ShutdownAndClose(sock);  // taken from the acceptor: ours alone
                    return;
                }
                // The requests run on the connection's loop: here when the
                // last step ran there, else queued to it.
                WrapAndStart(sock, std::move(unit), remote, !QelNetEngine::EventLoops::OnLoopOf(sock));
            });
    } catch (...) {
        ShutdownAndClose(fd);  // no acceptor: still ours
        return;
    }
    // The acceptor owns the descriptor from here on every path: it closes
    // it itself when the start fails, and its destructor when it never
    // starts.
    acceptor->SocketFd = fd;
    acceptor->RemoteAddr = remote;
    try {
        Fault(IntakeStep::Handshake);
        acceptor->AsyncStart();
    } catch (...) {
    }
}

void HttpdAcceptor::NewRequest(const std::shared_ptr<QelSocket>& socket)
{
    if (Closed.load() || ConnectionLimit::Stopping.load()) {
        socket->Close();
        return;
    }
    // Idle cached file descriptors of this thread give way to a connection.
    if (ConnectionLimit::OverCap() && (StaticFileDescriptors::ReleaseIdle(), ConnectionLimit::OverCap())) {
        socket->SendAsync(ConnectionLimit::OverCapResponse(), 5, [socket](bool) { socket->Close(); });
        return;
    }
    const int32_t perIp = MaxConnPerIp.load();
    if (perIp > 0 && QelSocketConnCounter::GetConnections(socket->RemoteAddrInfo().AddressID) > perIp) {
        socket->SendAsync(Httpd::HttpdHttpHandles::HttpHandle_429(), 5, [socket](bool) { socket->Close(); });
        return;
    }
    std::shared_ptr<RequestContext> context;
    try {
        context = std::make_shared<RequestContext>(socket, &RequestPreprocessor::ParseData);
        context->ToNext();
    } catch (const std::exception& e) {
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
