/*
 * Opens stream connections to an application host on this machine, over loopback TCP or a unix
 * socket, each in a blocking and a callback form. The TCP forms walk a port list from a given
 * start until one port answers. The unix forms check which account is listening before the socket
 * is handed over, and UnixAsync falls back to the blocking Unix on another thread when its quick
 * attempt fails. Blocking forms report failure by throwing, callback forms by a null socket with
 * an UpstreamFailure. A UniqueFd holds the descriptor until a QelSocket has been made from it.
 */
#include "httpd/bridge/LocalConnect.h"

#include "common/UniqueFd.h"
#include "common/UnixSocketApis.h"
#include "httpd/bridge/UnixAddressPool.h"
#include "httpd/logging/Log.h"
#include "httpd/logging/ThrottledSysLog.h"
#include "net/AsyncConnect.h"
#include "net/EventLoops.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unistd.h>

namespace QelHttpd::Bridge {

using QelCommon::UnixSocketApis;
using QelNetEngine::Sockets::QelSocket;

namespace {

// Reads the flags first so that the others survive the change. An interrupted call starts the
// round again after a millisecond; any other error throws.
void MakeNonBlocking(int fd)
{
    for (;;) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags != -1 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1)
            return;
        if (errno != EINTR)
            throw BridgeConnectError("Unable to make the local connection non-blocking.");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::optional<uid_t> LookUpUid(const std::string& name)
{
    // sysconf gives -1 when the system names no limit, and 16384 bytes are used then. A failed
    // lookup, an entry too large for the buffer and an unknown name all come back as no uid.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> text(static_cast<size_t>(size > 0 ? size : 16384));
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwnam_r(name.c_str(), &entry, text.data(), text.size(), &found) != 0 || !found)
        return std::nullopt;
    return found->pw_uid;
}

// The peer check runs on an event loop, where a user directory that is not
// local could block: answers are kept for a minute.
std::optional<uid_t> UidOfUser(const std::string& name)
{
    if (name.empty())
        return std::nullopt;
    struct Known {
        std::optional<uid_t> Uid;
        std::chrono::steady_clock::time_point At;
    };
    static std::mutex lock;
    static std::unordered_map<std::string, Known> known;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard guard(lock);
        // Misses are kept as well, so a user created just after a failed lookup can stay unknown
        // for up to a minute.
        if (const auto it = known.find(name); it != known.end() && now - it->second.At < std::chrono::minutes(1))
            return it->second.Uid;
    }
    // Looked up without the lock, so a slow directory does not hold up threads whose names are
    // already known. Two threads may look up the same name at once; the later answer is the one
    // kept.
    const auto uid = LookUpUid(name);
    std::lock_guard guard(lock);
    if (known.size() > 1024)
        known.clear();  // site users are few; this bounds a flood of names
    known[name] = Known{uid, now};
    return uid;
}

std::shared_ptr<QelSocket> WrapTcp(QelCommon::UniqueFd fd, int32_t port)
{
    // No-delay comes from the relay, before its first send behind a head.
    auto socket = QelSocket::CreateSocket(
        fd.Get(), QelCommon::QelNetAddress(0u, 0),
        QelCommon::QelNetAddress(UnixSocketApis::htonl_(0x7F000001u), static_cast<uint16_t>(port)));
    // Given up only after CreateSocket has returned; if it throws, the UniqueFd still closes the
    // descriptor.
    fd.Release();
    return socket;
}

// One round of TcpAsync: the ports still to try.
struct PortRound {
    std::vector<int32_t> Ports;
    // Index of the first port to try; it may exceed the list's size, as it is taken modulo that
    // size.
    uint64_t Start = 0;
    // Ports begun so far, which is both the offset from Start and the test for the end of the
    // round.
    size_t Tried = 0;
    LocalConnect::Done Done;
};

// Each failed connect calls this again with its error, so the round lives in the callbacks and
// holds no thread. Done is called once, on the first socket or on the failure that ends the round.
void TryNextPort(std::shared_ptr<PortRound> round, int lastError)
{
    if (UnixSocketApis::OutOfDescriptors(lastError)) {
        // No other port does better while this process has no descriptor.
        round->Done(nullptr, UpstreamFailure::OfErrno("No socket for the application host on 127.0.0.1:", lastError));
        return;
    }
    if (round->Tried >= round->Ports.size()) {
        // Only the last port's error picks the message: a timeout on an earlier port is not
        // mentioned.
        round->Done(nullptr, lastError == ETIMEDOUT ? "Connection Timeout."
                                                    : "Unable to connect to the application host on 127.0.0.1.");
        return;
    }
    // With ports 5001, 5002, 5003 and Start 4, the indexes are 1, 2, 0, so 5002 is tried first,
    // then 5003 and 5001.
    const int32_t port = round->Ports[(round->Start + round->Tried) % round->Ports.size()];
    ++round->Tried;
    QelNetEngine::AsyncConnect::Tcp("127.0.0.1", port, LocalConnect::kTcpConnectMsec, {},
                                    [round, port](QelCommon::UniqueFd fd, int error) mutable {
                                        if (error != 0) {
                                            TryNextPort(std::move(round), error);
                                            return;
                                        }
                                        std::shared_ptr<QelSocket> socket;
                                        try {
                                            socket = WrapTcp(std::move(fd), port);
                                        } catch (const std::exception& e) {
                                            // A connection that was made but could not be wrapped
                                            // ends the round; the remaining ports are not tried.
                                            round->Done(nullptr, e.what());
                                            return;
                                        }
                                        round->Done(std::move(socket), {});
                                    });
}

// Throws (and logs) when the listener runs as an account that may not serve.
void CheckPeer(int fd, const std::string& path, const std::string& siteUser)
{
    const auto peer = LocalConnect::PeerUid(fd);
    // A peer whose uid cannot be read is refused like a wrong one.
    if (!peer || !LocalConnect::PeerAllowed(*peer, siteUser)) {
        const std::string uid = peer ? std::to_string(*peer) : std::string("unknown");
        // Once per request while the wrong account listens: throttled.
        QelHttpd::ThrottledSysLog::ConnectFailures().Write(
            "peer " + path, "*** Bridge: " + path + " is served by uid " + uid + ", which may not serve it; refused.");
        throw BridgeConnectError("The local socket " + path + " is served by another account (uid " + uid + ").");
    }
}

}  // namespace

void LocalConnect::TcpAsync(std::vector<int32_t> ports, uint64_t start, Done done)
{
    // Answered here so that an empty list gets its own message instead of a failed connect's. The
    // callback runs before TcpAsync returns.
    if (ports.empty()) {
        done(nullptr, "The application host has no port.");
        return;
    }
    auto round = std::make_shared<PortRound>();
    round->Ports = std::move(ports);
    round->Start = start;
    round->Done = std::move(done);
    TryNextPort(std::move(round), 0);
}

// The callback may run on the calling thread before this returns, or later on the thread of the
// blocking fallback, so callers must be ready for both.
void LocalConnect::UnixAsync(std::string path, std::string siteUser, Done done)
{
    QelCommon::UniqueFd fd;
    std::optional<UpstreamFailure> noSocket;
    // Most failures here are dropped on purpose: the blocking form below meets them again and
    // reports them. Only running out of descriptors is kept as the answer.
    try {
        const auto address = UnixAddressPool::GetUnixAddress(path);
        fd.Reset(UnixSocketApis::ConnectStreamUnixSocket_Nonblock(*address));
    } catch (const std::exception& e) {
        fd.Reset();
        // Without a descriptor the blocking form fails alike: no wait.
        if (auto failure = UpstreamFailure::Of(e); failure.OutOfDescriptors)
            noSocket = std::move(failure);
    } catch (...) {
        fd.Reset();
    }
    // Called outside the try block, so an exception from the callback is not taken for a failed
    // connect.
    if (noSocket) {
        done(nullptr, std::move(*noSocket));
        return;
    }
    if (!fd) {
        // Not taken at once: the blocking form waits for a full backlog
        // and reports what is wrong.
        QelNetEngine::EventLoops::RunBlocking(
            [path = std::move(path), siteUser = std::move(siteUser), done = std::move(done)]() mutable {
                std::shared_ptr<QelSocket> socket;
                UpstreamFailure error;
                try {
                    // Unix makes its own peer check, so the fallback is held to the same rule as
                    // the quick path.
                    socket = Unix(path, siteUser);
                } catch (const std::exception& e) {
                    error = UpstreamFailure::Of(e);
                }
                done(std::move(socket), std::move(error));
            });
        return;
    }
    std::shared_ptr<QelSocket> socket;
    try {
        // Comes before the socket is handed out, so no request byte reaches an account that may
        // not serve the site.
        CheckPeer(fd.Get(), path, siteUser);
        UnixSocketApis::SetNoDelay(fd.Get(), true);  // refused on unix sockets; harmless
        socket = QelSocket::CreateSocket(fd.Get(), QelCommon::QelNetAddress(std::string()),
                                         QelCommon::QelNetAddress(path));
        fd.Release();
    } catch (const std::exception& e) {
        done(nullptr, e.what());
        return;
    }
    done(std::move(socket), {});
}

std::shared_ptr<QelSocket> LocalConnect::Tcp(const std::vector<int32_t>& ports, uint64_t start)
{
    if (ports.empty())
        throw BridgeConnectError("The application host has no port.");
    int last = -1;
    for (size_t i = 0; i < ports.size(); ++i) {
        const int32_t port = ports[(start + i) % ports.size()];
        last = UnixSocketApis::TcpConnect_Nonblock("127.0.0.1", port, kTcpConnectMsec);
        // The result is read three ways: above zero it is a descriptor, zero is a timeout, and
        // below zero is any other failure. As in TcpAsync, the last port tried decides the
        // message.
        if (last > 0)
            return WrapTcp(QelCommon::UniqueFd(last), port);
    }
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
    } catch (const std::system_error&) {
        throw;  // no socket: its errno tells whether descriptors ran out
    } catch (const std::exception& e) {
        throw BridgeConnectError(e.what());
    }
    CheckPeer(fd.Get(), path, siteUser);
    UnixSocketApis::SetNoDelay(fd.Get(), true);  // refused on unix sockets; harmless
    // Needed after the timed connect; the quick attempt in UnixAsync connects in non-blocking form
    // and has no such step.
    MakeNonBlocking(fd.Get());
    auto socket = QelSocket::CreateSocket(fd.Get(), QelCommon::QelNetAddress(std::string()),
                                          QelCommon::QelNetAddress(path));
    fd.Release();
    return socket;
}

std::optional<uid_t> LocalConnect::PeerUid(int fd)
{
    // For a connecting client the kernel reports the credentials the listener had when it called
    // listen, not those of whichever process accepts.
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
        return std::nullopt;
    return credentials.uid;
}

bool LocalConnect::PeerAllowed(uid_t peer, const std::string& siteUser)
{
    // Root and this process's own account pass without a lookup, so the user directory is asked
    // only about other peers. An empty or unknown site user leaves just these two.
    if (peer == 0 || peer == ::geteuid())
        return true;
    const auto user = UidOfUser(siteUser);
    return user && *user == peer;
}

}  // namespace QelHttpd::Bridge
