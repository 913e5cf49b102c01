/*
 * Tries a non-blocking connect to a socket path and turns its result or errno into a State; no
 * data is sent.
 */
#include "common/UnixSocketProbe.h"

#include "common/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

namespace QelCommon::UnixSocketProbe {

State Probe(const std::string& path)
{
    ::sockaddr_un addr{};
    // A path must be shorter than sun_path so the zeroed array still ends in a null byte: with 108
    // bytes, 107 is the longest accepted.
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return State::Unknown;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        return State::Unknown;
    int r;
    do {
        r = ::connect(fd.Get(), reinterpret_cast<const ::sockaddr*>(&addr), sizeof addr);
    } while (r != 0 && errno == EINTR);
    if (r == 0 || errno == EAGAIN || errno == EINPROGRESS)
        return State::Live;
    if (errno == ECONNREFUSED)
        return State::LeftBehind;
    if (errno == ENOENT)
        return State::Absent;
    return State::Unknown;
}

}  // namespace QelCommon::UnixSocketProbe
