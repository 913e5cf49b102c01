/*
 * Thin wrappers over the C library and Linux system calls that keep the C return values and add a
 * per-thread copy of errno. Calls run through Saved, which stores errno before other code can
 * change it; callers then read it with LastErrno. That value only has meaning after a call that
 * reports failure through errno, since success does not reset it. Platform constants come from a
 * table copied once on first use. Lengths and counts passed as int are raised to zero when
 * negative, before they become unsigned types.
 */
#include "common/Libc.h"

#include "common/OsDefs.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace QelCommon {

namespace {

// One value per thread, so a failure on one thread cannot overwrite what another is about to read.
thread_local int t_lastErrno = 0;

// Libc's own copy of the constant table, taken on first use.
const ::Defs& Table() noexcept
{
    // A function-local static is initialised once even when several threads arrive together, and
    // it is ready for callers that run during static initialisation.
    static const ::Defs copy = OsDefs::Defs();
    return copy;
}

int TableValue(Def index) noexcept { return Table().values[static_cast<int>(index)]; }

// Runs the C call and saves errno right after it.
template <class F>
auto Saved(F&& call) noexcept
{
    // Nothing may come between the call and the copy of errno, since any library call in between
    // could change it. The copy is made on success too, so check the result before trusting
    // LastErrno.
    auto r = call();
    t_lastErrno = errno;
    return r;
}

// socklen_t is unsigned: without this, a length of -1 would turn into 4294967295 and the kernel
// would be told of a huge buffer.
socklen_t ToSockLen(int len) noexcept { return len < 0 ? 0 : static_cast<socklen_t>(len); }

}  // namespace

// For callers that made a C call themselves and want LastErrno to report it.
void Libc::SaveErrno() noexcept { t_lastErrno = errno; }
int Libc::LastErrno() noexcept { return t_lastErrno; }
void Libc::SetLastErrno(int value) noexcept
{
    // Sets both copies, so code reading errno directly and code using LastErrno see the same
    // value.
    errno = value;
    t_lastErrno = value;
}

int Libc::O_CREAT_Value() noexcept { return TableValue(Def::OCreat); }
int Libc::SysGetTid() noexcept { return TableValue(Def::SysGetTid); }
int Libc::PrSetName() noexcept { return TableValue(Def::PrSetName); }
int Libc::SigSetMask() noexcept { return TableValue(Def::SigSetMask); }
int Libc::PathMax() noexcept { return TableValue(Def::PathMax); }
int Libc::ScOpenMax() noexcept { return TableValue(Def::ScOpenMax); }
int Libc::RlimitNoFile() noexcept { return TableValue(Def::RlimitNoFile); }

// ---- processes ----

int Libc::Sched_Yield() noexcept { return Saved([] { return ::sched_yield(); }); }

int Libc::Nice(int inc) noexcept
{
    // nice may legitimately return -1; errno tells, so clear it first.
    errno = 0;
    // With errno cleared, a result of -1 and LastErrno 0 means the new nice value really is -1; a
    // non-zero LastErrno means failure.
    return Saved([&] { return ::nice(inc); });
}

// Runs atexit handlers and static destructors and flushes stdio, unlike _Exit below, which ends
// the process at once. A forked child that does not exec normally wants _Exit, so that it does not
// repeat the parent's clean-up.
void Libc::Exit(int status) noexcept { std::exit(status); }
void Libc::_Exit(int status) noexcept { ::_exit(status); }

int Libc::Kill(int pid, int sig) noexcept { return Saved([&] { return ::kill(pid, sig); }); }
int Libc::USleep(int microseconds) noexcept
{
    // useconds_t is unsigned, so a negative delay would become a very long one; it is treated as
    // no delay.
    return Saved([&] { return ::usleep(static_cast<useconds_t>(microseconds < 0 ? 0 : microseconds)); });
}
int Libc::GetParentPid() noexcept { return Saved([] { return ::getppid(); }); }
int Libc::GetPid() noexcept { return Saved([] { return ::getpid(); }); }
// Returns twice: 0 in the child, the child's pid in the parent, or -1 in the parent when no child
// was made.
int Libc::Fork() noexcept { return Saved([] { return ::fork(); }); }
int Libc::Execvp(const char* file, char* const argv[]) noexcept
{
    // Returns only on failure, since success replaces the process image. argv must end with a null
    // pointer.
    return Saved([&] { return ::execvp(file, argv); });
}
int Libc::WaitPid(int pid, int& status, WaitOptions options) noexcept
{
    // status is written only when a child is reported; with a no-hang option a result of 0 means
    // none has changed state, and status keeps its old value.
    return Saved([&] { return ::waitpid(pid, &status, static_cast<int>(options)); });
}
int Libc::Dup(int fd) noexcept { return Saved([&] { return ::dup(fd); }); }
int Libc::Dup2(int fd, int fd2) noexcept { return Saved([&] { return ::dup2(fd, fd2); }); }
int Libc::PrCtl(int option, const void* arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5) noexcept
{
    return Saved([&] { return ::prctl(option, arg2, arg3, arg4, arg5); });
}
// Passes no arguments on, so it suits only system calls that take none, such as the one numbered
// by SysGetTid.
long Libc::SysCall(int number) noexcept { return Saved([&] { return ::syscall(number); }); }
int Libc::SetRLimit(int resource, RLimit& limit) noexcept
{
    ::rlimit rl{static_cast<rlim_t>(limit.rlim_cur), static_cast<rlim_t>(limit.rlim_max)};
    // Works on a converted copy, so the caller's limit is never changed. The cast is needed
    // because glibc declares the resource as an enum in C++.
    return Saved([&] { return ::setrlimit(static_cast<__rlimit_resource_t>(resource), &rl); });
}
long Libc::SysConf(SysconfName name) noexcept
{
    // A result of -1 can mean either an error or no fixed limit; errno is not cleared first, so
    // LastErrno alone does not tell them apart.
    return Saved([&] { return ::sysconf(static_cast<int>(name)); });
}
int Libc::GetTimeOfDay(Timeval& tv, void*) noexcept
{
    ::timeval c{};
    int r = Saved([&] { return ::gettimeofday(&c, nullptr); });
    // tv is filled only on success; after a failure it keeps what the caller had in it.
    if (r == 0) {
        tv.tv_sec = c.tv_sec;
        tv.tv_usec = c.tv_usec;
    }
    return r;
}
int Libc::UnixName(::utsname& buf) noexcept { return Saved([&] { return ::uname(&buf); }); }

// ---- users ----

::passwd* Libc::GetPwAsName(const char* name) noexcept
{
    // getpwnam returns null both for an unknown user and for an error. Clearing errno first lets a
    // non-zero LastErrno point to the error. The result lies in static storage that a later
    // look-up may overwrite.
    errno = 0;
    return Saved([&] { return ::getpwnam(name); });
}
int Libc::SetEUID(unsigned id) noexcept { return Saved([&] { return ::seteuid(id); }); }
int Libc::SetEGID(unsigned id) noexcept { return Saved([&] { return ::setegid(id); }); }
// When giving up root, call InitGroups and SetGID before this; once the user id is dropped, the
// process no longer has the right to change its groups.
int Libc::SetUID(unsigned id) noexcept { return Saved([&] { return ::setuid(id); }); }
int Libc::SetGID(unsigned id) noexcept { return Saved([&] { return ::setgid(id); }); }
int Libc::InitGroups(const char* user, unsigned group) noexcept
{
    return Saved([&] { return ::initgroups(user, group); });
}

// ---- signals ----

int Libc::SigEmptySet(::sigset_t* set) noexcept { return Saved([&] { return ::sigemptyset(set); }); }
int Libc::SigProcMask(int how, const ::sigset_t* set, ::sigset_t* oldSet) noexcept
{
    return Saved([&] { return ::sigprocmask(how, set, oldSet); });
}
Libc::SignalCallback Libc::Signal(SigNum sig, SignalCallback handler) noexcept
{
    // Returns the previous handler, or SIG_ERR on failure, so a caller can put the old one back.
    return Saved([&] { return ::signal(static_cast<int>(sig), handler); });
}
void Libc::Signal_Ignore(SigNum sig) noexcept { Signal(sig, SIG_IGN); }
void Libc::Signal_Default(SigNum sig) noexcept { Signal(sig, SIG_DFL); }

// ---- environment and files ----

const char* Libc::Syscall_GetEnv(const char* name) noexcept
{
    // The pointer leads into the environment itself and may become stale once the variable is
    // changed or removed; GetEnv returns a copy instead.
    return Saved([&] { return static_cast<const char*>(::getenv(name)); });
}
std::optional<std::string> Libc::GetEnv(const char* name)
{
    const char* v = Syscall_GetEnv(name);
    if (!v)
        return std::nullopt;
    return std::string(v);
}
std::optional<std::string> Libc::TakeEnv(const char* name)
{
    // The value must be copied before unsetenv, which may invalidate the pointer getenv gave. A
    // second call for the same name returns nullopt.
    auto value = GetEnv(name);
    ::unsetenv(name);
    return value;
}
int Libc::Syscall_chmod(const char* path, int mode) noexcept
{
    return Saved([&] { return ::chmod(path, static_cast<mode_t>(mode)); });
}
int Libc::UnLink(const char* path) noexcept { return Saved([&] { return ::unlink(path); }); }
ssize_t Libc::ReadLink(const char* path, char* buf, int size) noexcept
{
    return Saved([&] { return ::readlink(path, buf, size < 0 ? 0 : static_cast<size_t>(size)); });
}
std::optional<std::string> Libc::ReadLink(const char* path)
{
    std::vector<char> buf(static_cast<size_t>(PathMax()), '\0');
    ssize_t n = ReadLink(path, buf.data(), static_cast<int>(buf.size()));
    // An error and an empty result are both reported as nullopt.
    if (n <= 0)
        return std::nullopt;
    // readlink writes no terminating zero, so the length comes from its result and not from the
    // buffer.
    return std::string(buf.data(), static_cast<size_t>(n));
}
int Libc::Open(const char* path, int flags, FilePermissions mode) noexcept
{
    return Saved([&] { return ::open(path, flags, static_cast<mode_t>(mode)); });
}
int Libc::Open(const char* path, int flags)
{
    // open reads a mode argument when O_CREAT is set; with none passed, the new file would get
    // arbitrary permissions. The throw is why this overload is not noexcept.
    if (flags & O_CREAT_Value())
        throw std::invalid_argument("If you pass O_CREAT, you must call the method with the mode flag");
    return Saved([&] { return ::open(path, flags); });
}
ssize_t Libc::Read(int fd, void* buf, std::size_t count) noexcept
{
    return Saved([&] { return ::read(fd, buf, count); });
}
ssize_t Libc::PRead(int fd, void* buf, std::size_t count, int64_t offset) noexcept
{
    return Saved([&] { return ::pread(fd, buf, count, static_cast<off_t>(offset)); });
}
int Libc::Read(int fd, void* buf, int count) noexcept
{
    // The result cannot exceed count, so it fits an int, and -1 survives the cast. Fewer bytes
    // than asked is a normal outcome, and 0 from a non-zero count means end of file.
    return static_cast<int>(Read(fd, buf, static_cast<std::size_t>(count < 0 ? 0 : count)));
}
ssize_t Libc::Write(int fd, const void* buf, std::size_t count) noexcept
{
    // May write fewer bytes than asked, on sockets and pipes above all; the caller must send the
    // rest.
    return Saved([&] { return ::write(fd, buf, count); });
}
int Libc::Write(int fd, const void* buf, int count) noexcept
{
    return static_cast<int>(Write(fd, buf, static_cast<std::size_t>(count < 0 ? 0 : count)));
}
// Do not retry after EINTR: Linux has already released the descriptor, and its number may by then
// belong to a file opened by another thread.
int Libc::Close(int fd) noexcept { return Saved([&] { return ::close(fd); }); }
int64_t Libc::LSeek64(int fd, int64_t offset, SeekFlags whence) noexcept
{
    return Saved([&] { return static_cast<int64_t>(::lseek(fd, offset, static_cast<int>(whence))); });
}
int Libc::Fcntl(int fd, FcntlCommand cmd) noexcept
{
    return Saved([&] { return ::fcntl(fd, static_cast<int>(cmd)); });
}
int Libc::Fcntl(int fd, FcntlCommand cmd, int arg) noexcept
{
    return Saved([&] { return ::fcntl(fd, static_cast<int>(cmd), arg); });
}
int Libc::Fcntl(int fd, FcntlCommand cmd, int64_t arg) noexcept
{
    // fcntl is variadic, so the argument has to be passed in the width the command reads; this
    // overload passes a long, the one above an int.
    return Saved([&] { return ::fcntl(fd, static_cast<int>(cmd), static_cast<long>(arg)); });
}
void Libc::SetProgramName(const std::string& name) noexcept
{
    // The kernel keeps at most 15 bytes; a failure is of no consequence.
    PrCtl(PrSetName(), name.c_str(), 0, 0, 0);
}

// ---- misc ----

uint16_t Libc::N2HS(uint16_t value) noexcept { return ntohs(value); }
::hostent* Libc::GetHostByName(const char* name) noexcept
{
    return Saved([&] { return ::gethostbyname(name); });
}
int Libc::GetAddrInfo(const char* node, const char* service, const ::addrinfo* hints, ::addrinfo** result) noexcept
{
    // Failure comes back as a non-zero EAI_ code in the return value; LastErrno matters only when
    // that code is EAI_SYSTEM. On success the caller owns the list and releases it with
    // FreeAddrInfo.
    return Saved([&] { return ::getaddrinfo(node, service, hints, result); });
}
void Libc::FreeAddrInfo(::addrinfo* list) noexcept
{
    // freeaddrinfo is not required to accept null, so an empty result is skipped here.
    if (list)
        ::freeaddrinfo(list);
}
// The address belongs to the calling thread. Writing through it changes errno but not the value
// LastErrno returns.
int* Libc::__errno_location() noexcept { return ::__errno_location(); }

// ---- semaphores ----

int Libc::Sem_Init(::sem_t* sem, int pshared, unsigned value) noexcept
{
    return Saved([&] { return ::sem_init(sem, pshared, value); });
}
int Libc::Sem_Post(::sem_t* sem) noexcept { return Saved([&] { return ::sem_post(sem); }); }
int Libc::Sem_GetValue(::sem_t* sem, int& value) noexcept
{
    return Saved([&] { return ::sem_getvalue(sem, &value); });
}
int Libc::Sem_TimedWait(::sem_t* sem, const ::timespec* deadline) noexcept
{
    return Saved([&] { return ::sem_timedwait(sem, deadline); });
}
int Libc::Sem_TimedWait(::sem_t* sem, int msec) noexcept
{
    // sem_timedwait takes a real-time deadline, so the wall clock is right here.
    Timeval now;
    while (GetTimeOfDay(now) != 0 && LastErrno() == EINTR) {
    }
    // The sum is in milliseconds and is split into seconds and nanoseconds: 1700000000250 gives
    // 1700000000 s and 250 * 1000000 = 250000000 ns, always below the one-second limit of tv_nsec.
    // A negative wait counts as zero, so it takes the semaphore only if it is free now.
    long deadline = now.Value() + (msec < 0 ? 0 : msec);
    ::timespec ts{deadline / 1000, (deadline % 1000) * 1000000L};
    // A time-out returns -1 with ETIMEDOUT in LastErrno; a signal can end the wait early with
    // EINTR, which is left to the caller.
    return Sem_TimedWait(sem, &ts);
}
int Libc::GetSemValue(::sem_t* sem) noexcept
{
    if (!sem)
        return -1;
    int value = 0;
    // On Linux the count is never negative, so -1 clearly means a null semaphore or a failed call.
    return Sem_GetValue(sem, value) == 0 ? value : -1;
}

// ---- sockets ----

int Libc::socket(int domain, int type, int protocol) noexcept
{
    return Saved([&] { return ::socket(domain, type, protocol); });
}
int Libc::socketpair(int domain, int type, int protocol, int sv[2]) noexcept
{
    return Saved([&] { return ::socketpair(domain, type, protocol, sv); });
}
int Libc::bind(int fd, const ::sockaddr* addr, unsigned len) noexcept
{
    return Saved([&] { return ::bind(fd, addr, len); });
}
int Libc::connect(int fd, const ::sockaddr* addr, unsigned len) noexcept
{
    return Saved([&] { return ::connect(fd, addr, len); });
}
int Libc::listen(int fd, int backlog) noexcept { return Saved([&] { return ::listen(fd, backlog); }); }
int Libc::Accept(int fd, ::sockaddr* addr, int& len) noexcept
{
    socklen_t l = ToSockLen(len);
    // The kernel takes a null length together with a null address; len then comes back as it was,
    // or 0 if it was negative.
    int r = Saved([&] { return ::accept(fd, addr, addr ? &l : nullptr); });
    // This is the full size of the peer's address, which can exceed the buffer: a 16-byte buffer
    // for an IPv6 peer comes back as 28, with the stored address cut short.
    len = static_cast<int>(l);
    return r;
}
int Libc::Accept4(int fd, ::sockaddr* addr, int& len, int flags) noexcept
{
    socklen_t l = ToSockLen(len);
    int r = Saved([&] { return ::accept4(fd, addr, addr ? &l : nullptr, flags); });
    len = static_cast<int>(l);
    return r;
}
int Libc::getsockname(int fd, ::sockaddr* addr, int& len) noexcept
{
    socklen_t l = ToSockLen(len);
    int r = Saved([&] { return ::getsockname(fd, addr, &l); });
    len = static_cast<int>(l);
    return r;
}
int Libc::getpeername(int fd, ::sockaddr* addr, int& len) noexcept
{
    socklen_t l = ToSockLen(len);
    int r = Saved([&] { return ::getpeername(fd, addr, &l); });
    len = static_cast<int>(l);
    return r;
}
int Libc::getsockopt(int fd, int level, int name, void* value, int& len) noexcept
{
    socklen_t l = ToSockLen(len);
    int r = Saved([&] { return ::getsockopt(fd, level, name, value, &l); });
    // On entry len is the room in value, on return the size of the option written there.
    len = static_cast<int>(l);
    return r;
}
int Libc::setsockopt(int fd, int level, int name, const void* value, int len) noexcept
{
    return Saved([&] { return ::setsockopt(fd, level, name, value, ToSockLen(len)); });
}
ssize_t Libc::recv(int fd, void* buf, std::size_t len, int flags) noexcept
{
    return Saved([&] { return ::recv(fd, buf, len, flags); });
}
// May accept only part of the data. Without MSG_NOSIGNAL in flags, sending on a stream whose peer
// has gone raises SIGPIPE.
ssize_t Libc::send(int fd, const void* buf, std::size_t len, int flags) noexcept
{
    return Saved([&] { return ::send(fd, buf, len, flags); });
}
ssize_t Libc::recvfrom(int fd, void* buf, std::size_t len, int flags, ::sockaddr* addr, int& addrLen) noexcept
{
    socklen_t l = ToSockLen(addrLen);
    // As in Accept, a null addr means the sender is not wanted, and no length pointer is passed.
    ssize_t r = Saved([&] { return ::recvfrom(fd, buf, len, flags, addr, addr ? &l : nullptr); });
    addrLen = static_cast<int>(l);
    return r;
}
ssize_t Libc::sendto(int fd, const void* buf, std::size_t len, int flags, const ::sockaddr* addr,
                     int addrLen) noexcept
{
    return Saved([&] { return ::sendto(fd, buf, len, flags, addr, ToSockLen(addrLen)); });
}
ssize_t Libc::recvmsg(int fd, ::msghdr* msg, int flags) noexcept
{
    return Saved([&] { return ::recvmsg(fd, msg, flags); });
}
ssize_t Libc::sendmsg(int fd, const ::msghdr* msg, int flags) noexcept
{
    return Saved([&] { return ::sendmsg(fd, msg, flags); });
}
int Libc::shutdown(int fd, SocketShutdown how) noexcept
{
    // Affects the connection itself, so duplicates of the descriptor see it too; the descriptor
    // stays open and still needs Close.
    return Saved([&] { return ::shutdown(fd, static_cast<int>(how)); });
}

}  // namespace QelCommon
