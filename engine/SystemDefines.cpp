// The table of operating-system constants that every program copies at
// start-up. Each entry is checked against the system headers when built.
#include "engine/qelepoll.h"

#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr Defs kTable{{
    2, 10, 1, 1, 17,          // AF_INET, AF_INET6, AF_UNIX, AF_LOCAL, AF_PACKET
    1, 6, 1, 2, 6,            // SOL_SOCKET, IPPROTO_TCP, SOCK_STREAM, SOCK_DGRAM, SOL_TCP
    17, 0, 41, 26,            // IPPROTO_UDP, IPPROTO_IP, IPPROTO_IPV6, IPV6_V6ONLY
    7, 8, 21, 20, 13, 2, 15, 4,  // SO_SNDBUF .. SO_ERROR
    1, 3, 9,                  // TCP_NODELAY, TCP_CORK, TCP_DEFER_ACCEPT
    1, 2, 256, 64, 16384,     // MSG_OOB, MSG_PEEK, MSG_WAITALL, MSG_DONTWAIT, MSG_NOSIGNAL
    2048, 64, 128, 1024,      // O_NONBLOCK, O_CREAT, O_EXCL, O_APPEND
    186, 15, 16, 2, 4096,     // SYS_gettid, PR_SET_NAME, PR_GET_NAME, SIG_SETMASK, PATH_MAX
    4, 85, 30, 86, 7,         // _SC_OPEN_MAX, _SC_PHYS_PAGES, _SC_PAGESIZE, _SC_AVPHYS_PAGES, RLIMIT_NOFILE
}};

constexpr int kSystem[44] = {
    AF_INET, AF_INET6, AF_UNIX, AF_LOCAL, AF_PACKET,
    SOL_SOCKET, IPPROTO_TCP, SOCK_STREAM, SOCK_DGRAM, SOL_TCP,
    IPPROTO_UDP, IPPROTO_IP, IPPROTO_IPV6, IPV6_V6ONLY,
    SO_SNDBUF, SO_RCVBUF, SO_SNDTIMEO, SO_RCVTIMEO, SO_LINGER, SO_REUSEADDR, SO_REUSEPORT, SO_ERROR,
    TCP_NODELAY, TCP_CORK, TCP_DEFER_ACCEPT,
    MSG_OOB, MSG_PEEK, MSG_WAITALL, MSG_DONTWAIT, MSG_NOSIGNAL,
    O_NONBLOCK, O_CREAT, O_EXCL, O_APPEND,
    SYS_gettid, PR_SET_NAME, PR_GET_NAME, SIG_SETMASK, PATH_MAX,
    _SC_OPEN_MAX, _SC_PHYS_PAGES, _SC_PAGESIZE, _SC_AVPHYS_PAGES, RLIMIT_NOFILE,
};

constexpr bool MatchesSystem()
{
    for (int i = 0; i < 44; ++i)
        if (kTable.values[i] != kSystem[i])
            return false;
    return true;
}
static_assert(sizeof(Defs) == 176, "the table is 44 int32 values");
static_assert(MatchesSystem(), "constant table differs from the system headers");

}  // namespace

extern "C" const Defs* GetSystemDefines(void)
{
    // Built once, also when two threads ask first at the same time.
    static const Defs table = kTable;
    return &table;
}
