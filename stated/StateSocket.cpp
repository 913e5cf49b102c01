/*
 * Opens the listening socket at a file path, removes that file on close, and checks who a
 * connected peer is. Listen first probes whatever sits at the path, then binds, notes the new
 * file's device and inode, narrows its mode and only then listens. Close compares the noted
 * identity before deleting anything. A step that fails in Listen throws, and the half-built
 * StateSocket is closed by its destructor.
 */
#include "stated/StateSocket.h"

#include "common/Libc.h"
#include "common/UnixSocketApis.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace QelState {

using QelCommon::Libc;
using QelCommon::UniqueFd;
using QelCommon::UnixSocketApis;

namespace {

constexpr int kBacklog = 128;

[[noreturn]] void Fail(const std::string& what, const std::string& path, int err)
{
    throw std::runtime_error("Session-state socket " + path + ": " + what + " (" + std::strerror(err) + ")");
}

// Non-blocking serves both uses: the probe's connect cannot hang on a full backlog, and the
// service's accept loop gets EAGAIN once the queue is empty.
UniqueFd NewStreamSocket(const std::string& path)
{
    UniqueFd fd(Libc::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        Fail("cannot create a socket", path, Libc::LastErrno());
    return fd;
}

const ::sockaddr* AsSockaddr(const std::vector<uint8_t>& addr)
{
    return reinterpret_cast<const ::sockaddr*>(addr.data());
}

// Clears the way for bind: nothing there, or a socket file that refuses
// connections because the service that made it has ended, which is removed.
// Anything that cannot be shown to be stale is left alone.
void RemoveStaleSocket(const std::string& path, const std::vector<uint8_t>& addr)
{
    struct stat st {};
    // lstat does not follow a symbolic link, so a link is refused below even when it leads to a
    // socket.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return;
        Fail("cannot inspect the path", path, errno);
    }
    if (!S_ISSOCK(st.st_mode))
        throw std::runtime_error("Session-state socket " + path + ": the path exists and is not a socket");
    UniqueFd probe = NewStreamSocket(path);
    int rc;
    do {
        rc = Libc::connect(probe.Get(), AsSockaddr(addr), static_cast<unsigned>(addr.size()));
    } while (rc != 0 && Libc::LastErrno() == EINTR);
    const int err = rc == 0 ? 0 : Libc::LastErrno();
    if (err == ENOENT)
        return;
    // Connected, or a full backlog (EAGAIN): a listener.
    if (err == 0 || err == EAGAIN || err == EINPROGRESS)
        throw std::runtime_error("Session-state socket " + path + ": another process listens on it");
    if (err != ECONNREFUSED)
        Fail("cannot tell whether another process listens on it", path, err);
    if (Libc::UnLink(path.c_str()) != 0 && Libc::LastErrno() != ENOENT)
        Fail("cannot remove the stale socket", path, Libc::LastErrno());
}

}  // namespace

StateSocket::StateSocket(StateSocket&& other) noexcept
    : _fd(std::move(other._fd)),
      _path(std::exchange(other._path, {})),
      _device(other._device),
      _inode(other._inode)
{
}

StateSocket& StateSocket::operator=(StateSocket&& other) noexcept
{
    if (this != &other) {
        // The socket held so far is closed while _path, _device and _inode still describe its
        // file; once they are overwritten, Close could no longer find that file.
        Close();
        _fd = std::move(other._fd);
        _path = std::exchange(other._path, {});
        _device = other._device;
        _inode = other._inode;
    }
    return *this;
}

StateSocket StateSocket::Listen(const std::string& path)
{
    std::vector<uint8_t> addr;
    try {
        addr = UnixSocketApis::CreateSockaddr_un(path);
    } catch (const std::exception& e) {
        throw std::runtime_error("Session-state socket " + path + ": " + e.what());
    }
    // A leading '@' conventionally means Linux's abstract namespace, which has no file to inspect,
    // chmod or unlink.
    if (path.empty() || path.front() == '@')
        throw std::runtime_error("Session-state socket " + path + ": needs a file path");
    RemoveStaleSocket(path, addr);

    StateSocket socket;
    socket._fd = NewStreamSocket(path);
    if (Libc::bind(socket._fd.Get(), AsSockaddr(addr), static_cast<unsigned>(addr.size())) != 0)
        Fail("cannot bind", path, Libc::LastErrno());
    // Recorded only once bind has succeeded. If bind fails, Close finds no path and leaves the
    // file there alone; if chmod or listen fails, it knows which file to remove.
    socket._path = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        socket._device = st.st_dev;
        socket._inode = st.st_ino;
    }
    // Nobody can connect before listen, so tightening the mode here leaves
    // no window in which another user gets in.
    if (Libc::Chmod(path.c_str(), 0600) != 0)
        Fail("cannot set the mode", path, Libc::LastErrno());
    if (Libc::listen(socket._fd.Get(), kBacklog) != 0)
        Fail("cannot listen", path, Libc::LastErrno());
    return socket;
}

void StateSocket::Close() noexcept
{
    if (!_fd)
        return;
    _fd.Reset();
    struct stat st {};
    // Inode numbers are unique only within one device, so both must match. If the path now names
    // another file, say inode 31 where 20 was noted, that file stays.
    if (!_path.empty() && ::lstat(_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == _device &&
        st.st_ino == _inode)
        Libc::UnLink(_path.c_str());
    _path.clear();
}

bool PeerAllowed(int fd) noexcept
{
    ::ucred cred{};
    int len = sizeof cred;
    // Without a complete answer from the kernel the peer is refused.
    if (Libc::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, len) != 0 || len != static_cast<int>(sizeof cred))
        return false;
    // The uid is the one the peer had when it connected; a later change does not show here.
    return cred.uid == 0 || cred.uid == ::geteuid();
}

}  // namespace QelState
