// Thin bindings to the C library: one static method per C function with the
// C meaning and result (-1 with errno on failure), plus a few wrappers.
// After every bound call errno is saved for the calling thread, so
// LastErrno() reports that thread's most recent bound call even when other
// work ran in between. Nothing here throws except Open without a mode.
#pragma once

#include "common/Errno.h"
#include "common/Timeval.h"

#include <cstddef>
#include <cstdint>
#include <netdb.h>
#include <optional>
#include <pwd.h>
#include <semaphore.h>
#include <signal.h>
#include <span>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/utsname.h>

namespace QelCommon {

enum class SeekFlags : int { Set = 0, Cur = 1, End = 2 };
enum class FcntlCommand : int { DupFd = 0, GetFd = 1, SetFd = 2, GetFl = 3, SetFl = 4, DupFdCloexec = 1030 };
enum class WaitOptions : int { None = 0, NoHang = 1, Untraced = 2 };
enum class SocketShutdown : int { Read = 0, Write = 1, Both = 2 };
// sysconf names; the ones the programs read also stand in the constant table.
enum class SysconfName : int { OpenMax = 4, PageSize = 30, NProcessorsOnln = 84, PhysPages = 85, AvPhysPages = 86 };
// Mode bits of a created file (0644 and the like).
using FilePermissions = int;

class Libc {
public:
    struct RLimit {
        std::size_t rlim_cur = 0;
        std::size_t rlim_max = 0;
    };
    // A handler receives the signal number (SigNum's value).
    using SignalCallback = void (*)(int);

    // ---- the saved error ----
    static void SaveErrno() noexcept;
    static int LastErrno() noexcept;
    static int GetLastError() noexcept { return LastErrno(); }
    // Stores into the thread's errno (and the saved value).
    static void SetLastErrno(int value) noexcept;

    // ---- processes ----
    static int Sched_Yield() noexcept;
    static int Nice(int inc) noexcept;
    [[noreturn]] static void Exit(int status) noexcept;
    [[noreturn]] static void _Exit(int status) noexcept;
    static int Kill(int pid, SigNum sig) noexcept { return Kill(pid, static_cast<int>(sig)); }
    static int Kill(int pid, int sig) noexcept;
    static int USleep(int microseconds) noexcept;
    static int GetParentPid() noexcept;
    static int GetPid() noexcept;
    static int Fork() noexcept;
    static int Execvp(const char* file, char* const argv[]) noexcept;
    static int WaitPid(int pid, int& status, WaitOptions options) noexcept;
    static int Dup(int fd) noexcept;
    static int Dup2(int fd, int fd2) noexcept;
    static int PrCtl(int option, const void* arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5) noexcept;
    static long SysCall(int number) noexcept;
    static int SetRLimit(int resource, RLimit& limit) noexcept;
    static long SysConf(SysconfName name) noexcept;
    static int GetTimeOfDay(Timeval& tv, void* tz = nullptr) noexcept;
    static int UnixName(::utsname& buf) noexcept;

    // ---- users ----
    static ::passwd* GetPwAsName(const char* name) noexcept;
    static int SetEUID(unsigned id) noexcept;
    static int SetEGID(unsigned id) noexcept;
    static int SetUID(unsigned id) noexcept;
    static int SetGID(unsigned id) noexcept;
    static int InitGroups(const char* user, unsigned group) noexcept;

    // ---- signals ----
    static int SigEmptySet(::sigset_t* set) noexcept;
    static int SigProcMask(int how, const ::sigset_t* set, ::sigset_t* oldSet) noexcept;
    static SignalCallback Signal(SigNum sig, SignalCallback handler) noexcept;
    static void Signal_Ignore(SigNum sig) noexcept;
    static void Signal_Default(SigNum sig) noexcept;

    // ---- environment and files ----
    static const char* Syscall_GetEnv(const char* name) noexcept;
    static std::optional<std::string> GetEnv(const char* name);
    // Reads a variable and removes it, so no child inherits it.
    static std::optional<std::string> TakeEnv(const char* name);
    static int Syscall_chmod(const char* path, int mode) noexcept;
    static int Chmod(const char* path, int mode) noexcept { return Syscall_chmod(path, mode); }
    static int UnLink(const char* path) noexcept;
    static ssize_t ReadLink(const char* path, char* buf, int size) noexcept;
    // The link target; absent when readlink fails or stores nothing.
    static std::optional<std::string> ReadLink(const char* path);
    static int Open(const char* path, int flags, FilePermissions mode) noexcept;
    // Without a mode: O_CREAT (from the table) is refused with
    // std::invalid_argument before anything touches the file system.
    static int Open(const char* path, int flags);
    static ssize_t Read(int fd, void* buf, std::size_t count) noexcept;
    // Reads at offset without moving the file position.
    static ssize_t PRead(int fd, void* buf, std::size_t count, int64_t offset) noexcept;
    static int Read(int fd, void* buf, int count) noexcept;
    static ssize_t Write(int fd, const void* buf, std::size_t count) noexcept;
    static int Write(int fd, const void* buf, int count) noexcept;
    static int Close(int fd) noexcept;
    static int64_t LSeek64(int fd, int64_t offset, SeekFlags whence) noexcept;
    static int Fcntl(int fd, FcntlCommand cmd) noexcept;
    static int Fcntl(int fd, FcntlCommand cmd, int arg) noexcept;
    static int Fcntl(int fd, FcntlCommand cmd, int64_t arg) noexcept;
    static void SetProgramName(const std::string& name) noexcept;

    // ---- misc ----
    static uint16_t N2HS(uint16_t value) noexcept;
    static ::hostent* GetHostByName(const char* name) noexcept;
    // getaddrinfo's own result (0 or an EAI_ code); the list is released
    // with FreeAddrInfo.
    static int GetAddrInfo(const char* node, const char* service, const ::addrinfo* hints,
                           ::addrinfo** result) noexcept;
    static void FreeAddrInfo(::addrinfo* list) noexcept;
    static int* __errno_location() noexcept;

    // ---- unnamed semaphores ----
    static int Sem_Init(::sem_t* sem, int pshared, unsigned value) noexcept;
    static int Sem_Post(::sem_t* sem) noexcept;
    static int Sem_GetValue(::sem_t* sem, int& value) noexcept;
    static int Sem_TimedWait(::sem_t* sem, const ::timespec* deadline) noexcept;
    // Waits at most msec ms against a real-time deadline; no retry on EINTR.
    static int Sem_TimedWait(::sem_t* sem, int msec) noexcept;
    // -1 for an absent semaphore or a failed sem_getvalue.
    static int GetSemValue(::sem_t* sem) noexcept;

    // ---- sockets (the socket layer builds on these) ----
    static int socket(int domain, int type, int protocol) noexcept;
    static int socketpair(int domain, int type, int protocol, int sv[2]) noexcept;
    static int bind(int fd, const ::sockaddr* addr, unsigned len) noexcept;
    static int connect(int fd, const ::sockaddr* addr, unsigned len) noexcept;
    static int listen(int fd, int backlog) noexcept;
    static int Accept(int fd, ::sockaddr* addr, int& len) noexcept;
    static int Accept4(int fd, ::sockaddr* addr, int& len, int flags) noexcept;
    static int getsockname(int fd, ::sockaddr* addr, int& len) noexcept;
    static int getpeername(int fd, ::sockaddr* addr, int& len) noexcept;
    static int getsockopt(int fd, int level, int name, void* value, int& len) noexcept;
    static int setsockopt(int fd, int level, int name, const void* value, int len) noexcept;
    static ssize_t recv(int fd, void* buf, std::size_t len, int flags) noexcept;
    static ssize_t send(int fd, const void* buf, std::size_t len, int flags) noexcept;
    static ssize_t recvfrom(int fd, void* buf, std::size_t len, int flags, ::sockaddr* addr, int& addrLen) noexcept;
    static ssize_t sendto(int fd, const void* buf, std::size_t len, int flags, const ::sockaddr* addr,
                          int addrLen) noexcept;
    static ssize_t recvmsg(int fd, ::msghdr* msg, int flags) noexcept;
    static ssize_t sendmsg(int fd, const ::msghdr* msg, int flags) noexcept;
    static int shutdown(int fd, SocketShutdown how) noexcept;

    // ---- constants Libc reads from its copy of the table ----
    static int O_CREAT_Value() noexcept;
    static int SysGetTid() noexcept;
    static int PrSetName() noexcept;
    static int SigSetMask() noexcept;
    static int PathMax() noexcept;
    static int ScOpenMax() noexcept;
    static int RlimitNoFile() noexcept;
};

}  // namespace QelCommon
