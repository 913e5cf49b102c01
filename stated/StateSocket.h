// The session-state service's listening socket: a unix stream socket at a
// path, created 0600, so only our user (and root) can connect at all. There
// is no TCP listener: loopback TCP carries no peer credentials.
#pragma once

#include "common/UniqueFd.h"

#include <string>
#include <sys/types.h>

namespace QelState {

class StateSocket {
public:
    StateSocket() = default;
    StateSocket(StateSocket&& other) noexcept;
    StateSocket& operator=(StateSocket&& other) noexcept;
    ~StateSocket() { Close(); }

    // Binds path and listens, non-blocking. A socket file that nothing
    // listens on any more is replaced; a path that is not a socket, or a
    // socket something still listens on, throws std::runtime_error, as does
    // every failing step.
    static StateSocket Listen(const std::string& path);

    int Fd() const noexcept { return _fd.Get(); }
    const std::string& Path() const noexcept { return _path; }
    // Closes the socket and removes its file, unless the path meanwhile
    // names another file.
    void Close() noexcept;

private:
    QelCommon::UniqueFd _fd;
    std::string _path;
    dev_t _device = 0;
    ino_t _inode = 0;
};

// The peer of a connected unix socket is our own effective user or root.
bool PeerAllowed(int fd) noexcept;

}  // namespace QelState
