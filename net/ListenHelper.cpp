/*
 * Opens listening TCP sockets and frees a port held by another instance of the running program.
 * CreateAndListen keeps the new descriptor in a UniqueFd through each step, so a failing step
 * closes it and a success releases it to the caller. KillProgramOnPort signals a process only
 * after both its executable and its user match ours.
 */
#include "net/ListenHelper.h"

#include "common/Errno.h"
#include "common/Libc.h"
#include "common/OsDefs.h"
#include "common/QelFuncs.h"
#include "common/UniqueFd.h"
#include "common/UnixSocketApis.h"
#include "net/NetCore.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace QelNetEngine {

namespace {

using QelCommon::Def;
using QelCommon::Libc;
using QelCommon::OsDefs;

// Saves errno before closing, because the close may overwrite it. The EINVAL fallback keeps the
// result negative, so a failure cannot be mistaken for descriptor 0.
int FailWithErrno(QelCommon::UniqueFd& fd)
{
    const int error = Libc::LastErrno();
    fd.Reset();
    return -(error != 0 ? error : EINVAL);
}

// The same executable file (device and inode) as the running program.
bool IsThisProgram(int pid)
{
    struct stat own {};
    struct stat other {};
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    return ::stat("/proc/self/exe", &own) == 0 && ::stat(exe.c_str(), &other) == 0 && own.st_dev == other.st_dev &&
           own.st_ino == other.st_ino;
}

// Compares the owner of the process's /proc directory with our effective user. A process that has
// already ended fails the stat and counts as not ours.
bool IsOurUser(int pid)
{
    struct stat info {};
    const std::string dir = "/proc/" + std::to_string(pid);
    return ::stat(dir.c_str(), &info) == 0 && info.st_uid == ::geteuid();
}

}  // namespace

int ListenHelper::CreateAndListen(int port, bool onlyV4)
{
    const int family = OsDefs::Get(onlyV4 ? Def::AfInet : Def::AfInet6);
    QelCommon::UniqueFd fd(Libc::socket(family, OsDefs::Get(Def::SockStream), 0));
    if (!fd)
        return -(Libc::LastErrno() != 0 ? Libc::LastErrno() : EINVAL);

    const int one = 1;
    Libc::setsockopt(fd.Get(), OsDefs::Get(Def::SolSocket), OsDefs::Get(Def::SoReuseAddr), &one, sizeof one);
    // Both reuse options must be set before bind to have an effect on it; their results are not
    // checked, and a port that stays taken shows up as a bind failure.
    Libc::setsockopt(fd.Get(), OsDefs::Get(Def::SolSocket), OsDefs::Get(Def::SoReusePort), &one, sizeof one);

    int bound;
    if (onlyV4) {
        sockaddr_in addr{};
        addr.sin_family = static_cast<sa_family_t>(family);
        // The address itself stays zero from the initialiser, which is the wildcard; only the port
        // needs network byte order.
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bound = Libc::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in6 addr{};
        addr.sin6_family = static_cast<sa_family_t>(family);
        addr.sin6_port = htons(static_cast<uint16_t>(port));
        bound = Libc::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    }
    if (bound == -1)
        return FailWithErrno(fd);

    QelCommon::UnixSocketApis::SetTcpDeferAcceptValue(fd.Get(), 3);

    if (Libc::listen(fd.Get(), kBacklog) == -1)
        return FailWithErrno(fd);
    return fd.Release();
}

void ListenHelper::KillProgramOnPort(int port)
{
    const int self = Libc::GetPid();
    for (int pid : QelCommon::QelFuncs::GetPidAsPortBind(port)) {
        if (pid == self)
            continue;
        if (!IsThisProgram(pid) || !IsOurUser(pid)) {
            NetCore::WriteLog("* WARN: ListenHelper.KillProgramOnPort: port " + std::to_string(port) +
                              " is held by process " + std::to_string(pid) + ", which is left alone.");
            continue;
        }
        // Retries only when interrupted by a signal. Any other failure, such as a process that has
        // just ended, leaves the loop and moves on to the next one.
        while (Libc::Kill(pid, QelCommon::SigNum::SIGKILL_) == -1 && Libc::LastErrno() == EINTR) {
        }
    }
}

}  // namespace QelNetEngine
