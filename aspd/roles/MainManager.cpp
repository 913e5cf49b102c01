/*
 * Opens the site's listener, gives it to the worker table and then turns signals, retire notices
 * and time into calls on that table. RealMain sets up in a fixed order: signal handlers, listener,
 * socketpair, stale folders, workers. WaitExit then alternates between acting on the flags the
 * handlers set and one RunPass, in which the thread blocks in poll. Once the loop ends, RealMain
 * closes the listener, stops and reaps the workers, and only then drops the table. The state is in
 * file-level globals shared by static methods and the handler, so a process can run one manager at
 * a time.
 */
#include "aspd/roles/MainManager.h"

#include "aspd/base/BusyReply.h"
#include "aspd/base/LingeringSet.h"
#include "aspd/base/LogHelper.h"
#include "aspd/base/StartupArgs.h"
#include "aspd/base/WorkerTempDir.h"
#include "aspd/roles/AspWorkerManager.h"
#include "aspd/roles/StopSignals.h"
#include "common/Errno.h"
#include "common/Libc.h"
#include "common/QelFuncs.h"
#include "common/RequestTimeoutRule.h"
#include "common/UniqueFd.h"
#include "common/UnixSocketApis.h"
#include "common/UnixSocketProbe.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace QelAspd {

namespace {

using QelCommon::Libc;
using QelCommon::SigNum;
using QelCommon::UnixSocketApis;
namespace QelFuncs = QelCommon::QelFuncs;

// Written by ParseSignal and read by WaitExit. The stop flag is never cleared; the other two are
// cleared before their work starts, so a signal arriving during that work causes another round.
volatile sig_atomic_t g_stopSignal = 0;
volatile sig_atomic_t g_childSignal = 0;
volatile sig_atomic_t g_reloadSignal = 0;

std::string g_siteName;
// Points at RealMain's argument, so it is valid only while RealMain runs; ReloadSite reads it.
const StartupArgs* g_args = nullptr;
int g_parentPid = 0;
int g_pipeFd = 0;  // the manager's end of the socketpair
int g_listener = 0;
bool g_stop = false;
// Null until RealMain creates it. ReapChildren uses it without a check, so it must outlive the
// last call of WaitForWorkers.
std::unique_ptr<AspWorkerManager> g_workers;
// Connections answered busy, until their peers have read the answer.
LingeringSet g_answered(MainManager::kBusyLingerMs, MainManager::kMaxBusyHeld);
// The socket file this manager bound, so that only it is removed at stop.
dev_t g_socketDev = 0;
ino_t g_socketIno = 0;

[[noreturn]] void ThrowListenerError(const std::string& what, int error)
{
    throw std::runtime_error("QelAspd.MainManager: " + what + ": " + QelCommon::ErrnoName(error));
}

void Log(const std::string& text) { LogHelper::WriteSystemLog(text); }

// Retries once after 3 ms when interrupted. A lasting failure is not reported here; the bind that
// follows shows whether it mattered.
void SetReuseAddr(int fd)
{
    if (UnixSocketApis::SetReuseAddr(fd, true) == -1 && Libc::LastErrno() == EINTR) {
        QelFuncs::Sleep(3);
        UnixSocketApis::SetReuseAddr(fd, true);
    }
}

}  // namespace

// A port of 2 or more selects TCP even when a unix path is set too. RealMain repeats this test for
// its log line and for removing the socket file, so the three must change together.
int MainManager::CreateSocket(const StartupArgs& args)
{
    if (args.ListenPort >= 2)
        return CreateTcpListener(args.ListenPort, args.ListenIpAddress);
    if (!args.ListenUnixPath.empty())
        return CreateUnixListener(args.ListenUnixPath);
    return 0;
}

int MainManager::CreateTcpListener(int port, const std::string& ip)
{
    // Checked before the cast to uint16_t below, which would otherwise wrap: 65537 would become
    // port 1.
    if (port < 1 || port > 65535)
        throw std::runtime_error("QelAspd.MainManager: invalid port " + std::to_string(port));
    // An address that does not resolve must not widen to every interface.
    const auto address = UnixSocketApis::GetIpAddrByName(ip);
    if (address.IsEmpty())
        throw std::runtime_error("QelAspd.MainManager: '" + ip + "' has no IPv4 address to listen on, port " +
                                 std::to_string(port));
    // UniqueFd closes the socket when anything below throws; Release passes it to the caller on
    // success.
    QelCommon::UniqueFd fd(Libc::socket(AF_INET, SOCK_STREAM, 0));
    // Below 3 covers both failure (-1) and a socket that landed on a standard descriptor, which a
    // worker has on /dev/null.
    if (fd.Get() < 3)
        throw std::runtime_error("QelAspd.MainManager: cannot create a socket for port " + std::to_string(port));
    SetReuseAddr(fd.Get());
    const auto sockaddr = UnixSocketApis::CreateSockaddr_In(address.Address_In, static_cast<uint16_t>(port));
    int error = 0;
    // Only an interruption or a busy port is tried again. A port that stays busy costs five waits
    // of 200 ms, about one second, before the error is thrown.
    for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
        if (Libc::bind(fd.Get(), reinterpret_cast<const ::sockaddr*>(sockaddr.data()),
                       static_cast<unsigned>(sockaddr.size())) == 0) {
            // An earlier attempt may have left EADDRINUSE here; without this a bind that succeeds
            // on a retry would still throw.
            error = 0;
            break;
        }
        error = Libc::LastErrno();
        if (error == EINTR)
            QelFuncs::Sleep(1);
        else if (error == EADDRINUSE)
            QelFuncs::Sleep(kBindBusyWaitMs);
        else
            break;
    }
    if (error != 0)
        ThrowListenerError("bind to " + ip + ":" + std::to_string(port) + " failed", error);
    // With deferred accept the kernel hands over a connection once data has arrived, not at the
    // handshake. The result is not looked at, so a refusal does not stop the start.
    UnixSocketApis::SetTcpDeferAcceptValue(fd.Get(), kDeferAcceptSeconds);
    if (Libc::listen(fd.Get(), kBacklog) != 0)
        ThrowListenerError("listen on port " + std::to_string(port) + " failed", Libc::LastErrno());
    return fd.Release();
}

int MainManager::CreateUnixListener(const std::string& path)
{
    // A leading '@' marks a name in Linux's abstract namespace. It has no file, so the stale
    // check, the mode and the device and inode record are skipped.
    const bool abstractName = !path.empty() && path.front() == '@';
    if (!abstractName) {
        struct stat st {};
        // lstat judges the path itself: a symbolic link, even one to a socket, is not a socket and
        // ends in the error below instead of being unlinked.
        if (::lstat(path.c_str(), &st) == 0) {
            // Only a socket left by an earlier manager is ours to replace;
            // one that a running manager (of another installation, it may
            // be) listens on is not.
            if (!S_ISSOCK(st.st_mode))
                throw std::runtime_error("QelAspd.MainManager: " + path + " exists and is not a socket");
            // The old file has to go before bind, which fails on an existing path even when nobody
            // listens there.
            if (QelCommon::UnixSocketProbe::Probe(path) == QelCommon::UnixSocketProbe::State::Live)
                throw std::runtime_error("QelAspd.MainManager: " + path +
                                         " is live: another manager listens on it; this one stops");
            ::unlink(path.c_str());
        }
    }
    QelCommon::UniqueFd fd(Libc::socket(AF_UNIX, SOCK_STREAM, 0));
    if (fd.Get() < 3)
        ThrowListenerError("cannot create a unix socket", Libc::LastErrno());
    SetReuseAddr(fd.Get());
    const auto sockaddr = UnixSocketApis::CreateSockaddr_un(path);
    if (Libc::bind(fd.Get(), reinterpret_cast<const ::sockaddr*>(sockaddr.data()),
                   static_cast<unsigned>(sockaddr.size())) != 0)
        ThrowListenerError("bind to " + path + " failed", Libc::LastErrno());
    if (!abstractName) {
        // Set before listen: until then a connect is refused, so no client gets in under the mode
        // that bind and the umask gave the file.
        Libc::Chmod(path.c_str(), kUnixSocketMode);
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            g_socketDev = st.st_dev;
            g_socketIno = st.st_ino;
        }
    }
    UnixSocketApis::SetSendTimeout(fd.Get(), kUnixSocketTimeoutMs);
    UnixSocketApis::SetRecvTimeout(fd.Get(), kUnixSocketTimeoutMs);
    if (Libc::listen(fd.Get(), kBacklog) != 0)
        ThrowListenerError("listen on " + path + " failed", Libc::LastErrno());
    return fd.Release();
}

// The path may by now hold a socket that another manager bound. Comparing device and inode with
// those recorded after bind leaves such a file in place.
void MainManager::RemoveSocketFile(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == g_socketDev &&
        st.st_ino == g_socketIno)
        ::unlink(path.c_str());
}

// The handlers come first, so a stop during start-up only sets its flag: the workers are still
// started, WaitExit then returns at once and the normal stop follows.
int MainManager::RealMain(const StartupArgs& args)
{
    g_siteName = args.SiteName;
    g_parentPid = Libc::GetParentPid();
    // From the start, so that a stop asked for while the workers start is
    // an orderly one.
    StopSignals::Install(&MainManager::ParseSignal);
    Libc::Signal(SigNum::SIGCHLD_, &MainManager::ParseSignal);
    Libc::Signal(SigNum::SIGHUP_, &MainManager::ParseSignal);
    g_args = &args;
    const int listener = CreateSocket(args);
    if (listener <= 0) {
        Log("* Error: QelAspd site " + g_siteName + ": no listening socket; the manager stops.");
        return 1;
    }
    g_listener = listener;
    // The workers accept without blocking anyway; the manager, answering
    // busy while no worker can start, must never wait in accept.
    ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);

    // The manager keeps workerEnd open until its stop, both to pass it to later workers and so
    // that managerEnd reports no hang-up when the last worker ends. As managerEnd is closed on
    // exec, the workers do see a hang-up once the manager is gone.
    int managerEnd = -1, workerEnd = -1;
    if (UnixSocketApis::SocketPair(managerEnd, workerEnd)) {
        // Only the workers' end passes to the workers.
        ::fcntl(managerEnd, F_SETFD, FD_CLOEXEC);
        ::setenv(StartupArgs::kEnvManagerFd, std::to_string(workerEnd).c_str(), 1);
    } else {
        // 0 stands for no pair. The manager then gets no retire notices and learns of a worker's
        // end through SIGCHLD.
        managerEnd = workerEnd = 0;
        ::unsetenv(StartupArgs::kEnvManagerFd);
    }
    g_pipeFd = managerEnd;

    // Folders of workers that ended unseen (killed with an earlier
    // manager); those of workers that still run stay.
    if (const int stale = WorkerTempDir::RemoveStale(WorkerTempDir::Root(), g_siteName, &QelFuncs::PidExistsFromProc))
        Log("QelAspd site " + g_siteName + ": removed " + std::to_string(stale) +
            " temporary folder(s) of workers that no longer run.");
    g_workers = std::make_unique<AspWorkerManager>(g_siteName, args.PhysicalPath, args.WorkCount, listener, workerEnd);
    g_workers->Start();
    // The prefix and at most 13 characters make 15, the longest process name Linux keeps.
    Libc::SetProgramName("M:" + g_siteName.substr(0, 13));
    Log("QelAspd site " + g_siteName + ": manager " + std::to_string(Libc::GetPid()) + " listens on " +
        (args.ListenPort >= 2 ? args.ListenIpAddress + ":" + std::to_string(args.ListenPort) : args.ListenUnixPath) +
        " with " + std::to_string(args.WorkCount) + " worker(s).");

    WaitExit();

    g_stop = true;
    // shutdown acts on the socket that the workers share, so new connections end for all of them;
    // Close alone would drop just this process's descriptor.
    Libc::shutdown(listener, QelCommon::SocketShutdown::Both);
    Libc::Close(listener);
    g_workers->Stop();
    if (!WaitForWorkers(kWorkerStopWaitMs))
        Log("* Warning: QelAspd site " + g_siteName +
            ": workers still run after the stop wait; their temporary folders stay.");
    WorkerTempDir::RemoveSiteIfEmpty(WorkerTempDir::Root(), g_siteName);
    Log("QelAspd site " + g_siteName + ": manager stopped.");
    // The same choice as in CreateSocket: only a unix path that was really bound, and is not
    // abstract, has a file to remove.
    if (args.ListenPort < 2 && !args.ListenUnixPath.empty() && args.ListenUnixPath.front() != '@')
        RemoveSocketFile(args.ListenUnixPath);
    g_workers.reset();
    if (g_pipeFd > 0)
        Libc::Close(g_pipeFd);
    if (workerEnd > 0)
        Libc::Close(workerEnd);
    return 0;
}

// Runs in signal context, so it does nothing but assign flags. A signal that arrives during poll
// ends the pass; one that arrives just before it is seen about 500 ms later at most.
void MainManager::ParseSignal(int sig)
{
    if (StopSignals::IsStop(sig))
        g_stopSignal = 1;
    else if (sig == SIGCHLD)
        g_childSignal = 1;
    else if (sig == SIGHUP)
        g_reloadSignal = 1;
}

// One SIGCHLD can stand for several ended children, so this loops until waitpid has no more to
// give.
bool MainManager::ReapChildren()
{
    for (;;) {
        int status = 0;
        const int pid = ::waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            g_workers->ChildReaped(pid, status);
            continue;
        }
        if (pid < 0 && errno == EINTR)
            continue;
        // waitpid returns 0 while children still run, giving false, and -1 when there are none,
        // giving true.
        return pid < 0;
    }
}

// The message is the bare 4-byte pid that MainWorker::SendSwitchSignal writes. One is read per
// call; further ones keep the descriptor readable and wake the next poll at once. A short read or
// an error is dropped.
void MainManager::ReadRetireNotice()
{
    int32_t pid = 0;
    ssize_t n;
    do {
        n = ::recv(g_pipeFd, &pid, sizeof pid, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof pid))
        g_workers->Switch(pid);
}

// Only the worker count and the root are taken from the new reading. g_args itself stays
// unchanged, so the listen address remains the one that was bound.
void MainManager::ReloadSite()
{
    // The socket stays as it is: only the workers change.
    const StartupArgs now = g_args->ReadAgain();
    Log("QelAspd site " + g_siteName + ": the site file is read again; " + std::to_string(now.WorkCount) +
        " worker(s), each replaced in turn.");
    g_workers->Reload(now.WorkCount, now.PhysicalPath);
}

// Relies on the listener being non-blocking: the loop normally ends with EAGAIN. The cap of 256
// gives retire notices a turn during a flood.
int MainManager::AnswerBusy()
{
    int answered = 0;
    while (answered < kMaxBusyAcceptsPerWake) {
        QelCommon::UniqueFd conn(::accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) {
            if (errno == EINTR)
                continue;
            break;  // none left (EAGAIN), or none can be taken now
        }
        BusyReply::Send(conn.Get());
        // Closing at once, with request bytes still unread, could make the kernel reset the
        // connection and the client lose the answer.
        g_answered.Add(std::move(conn), QelCommon::MonotonicMs());
        g_workers->CountBusyAnswer();
        ++answered;
    }
    return answered;
}

MainManager::PassEnd MainManager::RunPass()
{
    // Fixed once per pass, so wake-ups for busy connections do not lengthen it.
    const int64_t end = QelCommon::MonotonicMs() + kPassMs;
    std::vector<pollfd> fds;
    // A listener that reports connections none of which can be taken
    // (descriptors run out) rests until the next pass.
    bool listenerResting = false;
    for (;;) {
        // While no worker can start, nobody else takes what waits.
        const bool busy = !listenerResting && g_workers->AllStartsFailing();
        fds.clear();
        if (g_pipeFd > 0)
            fds.push_back(pollfd{g_pipeFd, POLLIN, 0});
        // Positions depend on what was added: with a pipe and a busy listener they are 0 and 1,
        // and held connections start at 2; with neither, held connections start at 0.
        const std::size_t listenerAt = fds.size();
        if (busy)
            fds.push_back(pollfd{g_listener, POLLIN, 0});
        const std::size_t answeredAt = fds.size();
        g_answered.AppendPollFds(fds);

        int64_t now = QelCommon::MonotonicMs();
        int timeout = static_cast<int>(std::max<int64_t>(0, end - now));
        // Poll wakes for whichever comes first: with 500 ms left and a held connection due in 120
        // ms it waits 120. A negative value means no deadline.
        if (const int linger = g_answered.MsToNextDeadline(now); linger >= 0)
            timeout = std::min(timeout, linger);
        const int r = ::poll(fds.data(), fds.size(), timeout);
        if (r < 0 && errno == EINTR)
            return PassEnd::Interrupted;
        now = QelCommon::MonotonicMs();
        // The span describes the held set as AppendPollFds saw it, so this runs before AnswerBusy
        // adds to the set. It also runs after a timeout, when deadlines may have passed.
        g_answered.Serve(std::span(fds).subspan(answeredAt), now);
        // The pipe, when there is one, is always entry 0. Returning early lets WaitExit run
        // CheckState without waiting for the rest of the pass.
        if (r > 0 && g_pipeFd > 0 && (fds[0].revents & POLLIN)) {
            ReadRetireNotice();
            return PassEnd::Data;
        }
        // Poll would report an untakeable connection again at once, so a wake-up that answers
        // nobody rests the listener and avoids a busy loop.
        if (r > 0 && busy && fds[listenerAt].revents != 0)
            listenerResting = AnswerBusy() == 0;
        if (r < 0 || now >= end)
            return PassEnd::Done;
    }
}

void MainManager::WaitExit()
{
    int passes = 0;
    while (!g_stop) {
        if (g_stopSignal) {
            g_stop = true;
            break;
        }
        if (g_childSignal) {
            // Cleared before reaping; cleared afterwards, the signal of a child that ends in
            // between would be lost.
            g_childSignal = 0;
            ReapChildren();
        }
        if (g_reloadSignal) {
            g_reloadSignal = 0;
            ReloadSite();
        }
        // Reaped workers, due starts and replacements, every pass.
        g_workers->CheckState(AspWorkerManager::Check::Pass);
        const PassEnd end = RunPass();
        // The count restarts at 1, since the reset is followed by the increment: hence seven
        // passes first, then six, about 3 s when each lasts its full 500 ms. An interrupted pass
        // counts but leaves the check to a later one.
        if (end != PassEnd::Interrupted && passes >= kPassesPerCheck) {
            passes = 0;
            SignalTimedCall();
        }
        ++passes;
    }
    // SIGCHLD keeps its handler: the stop waits for the workers, reaps
    // them and removes their folders.
    StopSignals::Ignore();
    Libc::Signal_Ignore(SigNum::SIGHUP_);
}

bool MainManager::WaitForWorkers(int timeoutMs)
{
    const long deadline = QelFuncs::NowTimeTicks() + timeoutMs;
    // Reaping comes before the time test, so even a timeout of 0 collects the children that have
    // already ended.
    while (!ReapChildren()) {
        if (QelFuncs::NowTimeTicks() >= deadline)
            return false;
        QelFuncs::Sleep(kWorkerStopProbeMs);
    }
    return true;
}

void MainManager::SignalTimedCall()
{
    if (g_stop)
        return;
    const int parent = Libc::GetParentPid();
    // Compared with the pid noted at start and not with 1, because an orphan may be adopted by a
    // process other than init. Setting g_stop leads to the same orderly stop as a signal.
    if (parent != g_parentPid || !QelFuncs::PidExistsFromProc(parent)) {
        g_stop = true;  // the parent is gone
        return;
    }
    g_workers->CheckState(AspWorkerManager::Check::Timed);
}

}  // namespace QelAspd
