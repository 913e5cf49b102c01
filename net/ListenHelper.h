// Creation of listening TCP sockets, and removal of a stale instance of
// this program that still holds a port.
#pragma once

namespace QelNetEngine {

class ListenHelper {
public:
    static constexpr int kBacklog = 512;

    // A blocking socket listening on the wildcard address of the family
    // (IPv6 unless onlyV4; dual-stack as the system default decides), or
    // -errno of the failing call (its descriptor closed).
    static int CreateAndListen(int port, bool onlyV4);

    // SIGKILL to every process listening on the port that runs this same
    // program under our user; any other process there is left alone and
    // logged.
    static void KillProgramOnPort(int port);
};

}  // namespace QelNetEngine
