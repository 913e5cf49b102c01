/*
 * Opens connections to an application host on the same machine, over loopback TCP or a unix
 * socket, and wraps them as QelSocket. Both routes keep the new descriptor in a UniqueFd until the
 * socket object exists, and report a failed connect as BridgeConnectError. The unix route also
 * asks the kernel which account serves the socket, and goes on only for root, the daemon's own
 * account or the site's user.
 */
#include "httpd/upstream/LocalConnect.h"

#include "common/UniqueFd.h"
#include "common/UnixSocketApis.h"
#include "httpd/core/LocalyBridgeEngine.h"
#include "httpd/core/Log.h"
#include "httpd/upstream/UnixAddressPool.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace QelHttpd::Bridge {

using QelCommon::UnixSocketApis;
using QelNetEngine::Sockets::QelSocket;

namespace {

void MakeNonBlocking(int fd)
{
    // F_SETFL replaces the whole flag set, so the current flags are read first and kept. An
    // interrupted call starts again from the read; any other error throws.
    for (;;) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags != -1 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1)
            return;
        if (errno != EINTR)
            throw BridgeConnectError("Unable to make the local connection non-blocking.");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::optional<uid_t> UidOfUser(const std::string& name)
{
    if (name.empty())
        return std::nullopt;
    // sysconf gives -1 when the system names no size; the buffer is then 16384 bytes.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> text(static_cast<size_t>(size > 0 ? size : 16384));
    passwd entry{};
    passwd* found = nullptr;
    // An unknown name is no error to getpwnam_r: it returns 0 and leaves found null, so both are
    // tested.
    if (::getpwnam_r(name.c_str(), &entry, text.data(), text.size(), &found) != 0 || !found)
        return std::nullopt;
    return found->pw_uid;
}

}  // namespace

std::shared_ptr<QelSocket> LocalConnect::Tcp(const std::vector<int32_t>& ports, uint64_t start)
{
    if (ports.empty())
        throw BridgeConnectError("The application host has no port.");
    int last = -1;
    for (size_t i = 0; i < ports.size(); ++i) {
        // With three ports and start 4 the indexes tried are 1, 2, 0: one try for each port,
        // beginning at a place the caller picks.
        const int32_t port = ports[(start + i) % ports.size()];
        last = UnixSocketApis::TcpConnect_Nonblock("127.0.0.1", port, kTcpConnectMsec);
        if (last > 0) {
            QelCommon::UniqueFd fd(last);
            UnixSocketApis::SetNoDelay(fd.Get(), true);
            auto socket = QelSocket::CreateSocket(
                fd.Get(), QelCommon::QelNetAddress(0u, 0),
                QelCommon::QelNetAddress(UnixSocketApis::htonl_(0x7F000001u), static_cast<uint16_t>(port)));
            // Released only now that the socket owns the descriptor: earlier, a throw from
            // CreateSocket would leak it.
            fd.Release();
            return socket;
        }
    }
    // last holds the final attempt's result alone, so a timeout on one port followed by a refusal
    // on the next is not reported as a timeout.
    if (last == 0)
        throw BridgeConnectError("Connection Timeout.");
    throw BridgeConnectError("Unable to connect to the application host on 127.0.0.1.");
}

std::shared_ptr<QelSocket> LocalConnect::Unix(const std::string& path, const std::string& siteUser)
{
    QelCommon::UniqueFd fd;
    try {
        const auto address = UnixAddressPool::GetUnixAddress(path);
        fd.Reset(UnixSocketApis::ConnectStreamUnixSocket(*address, kUnixConnectMsec));
    } catch (const std::exception& e) {
        throw BridgeConnectError(e.what());
    }
    const auto peer = PeerUid(fd.Get());
    // A peer whose uid cannot be read is refused like a wrong one.
    if (!peer || !PeerAllowed(*peer, siteUser)) {
        const std::string uid = peer ? std::to_string(*peer) : std::string("unknown");
        Log::WriteSysLog("*** Bridge: " + path + " is served by uid " + uid + ", which may not serve it; refused.");
        throw BridgeConnectError("The local socket " + path + " is served by another account (uid " + uid + ").");
    }
    UnixSocketApis::SetNoDelay(fd.Get(), true);  // refused on unix sockets; harmless
    MakeNonBlocking(fd.Get());
    auto socket = QelSocket::CreateSocket(fd.Get(), QelCommon::QelNetAddress(std::string()),
                                          QelCommon::QelNetAddress(path));
    fd.Release();
    return socket;
}

std::optional<uid_t> LocalConnect::PeerUid(int fd)
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
        return std::nullopt;
    return credentials.uid;
}

bool LocalConnect::PeerAllowed(uid_t peer, const std::string& siteUser)
{
    if (peer == 0 || peer == ::geteuid())
        return true;
    // An empty or unknown site user yields no uid, which leaves root and the daemon's effective
    // uid as the only accepted peers.
    const auto user = UidOfUser(siteUser);
    return user && *user == peer;
}

}  // namespace QelHttpd::Bridge
