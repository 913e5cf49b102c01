/*
 * Runs one worker: it becomes the site's user, loads the engine, starts the host and then watches
 * from a timed loop while the host has the requests. A stop signal, a hang-up from the manager, a
 * changed parent and a crossed memory or processor limit all set _stop, and WaitExit then returns
 * to RealMain, which calls Shutdown. A worker that retires writes its pid to the socketpair before
 * it drains, so the manager hears of it early. Clock, sleep and usage figures come through
 * WorkerReadings, so they can be replaced.
 */
#include "aspd/roles/MainWorker.h"

#include "aspd/base/LogHelper.h"
#include "aspd/base/StartupArgs.h"
#include "aspd/base/WorkerKnobs.h"
#include "aspd/base/WorkerTempDir.h"
#include "aspd/roles/StopSignals.h"
#include "common/Libc.h"
#include "common/QelFuncs.h"
#include "common/ThreadPool.h"
#include "net/EngineBindDynamic.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QelAspd {

namespace {

using QelCommon::Libc;
namespace QelFuncs = QelCommon::QelFuncs;

constexpr long kOpenFiles = 32768;
constexpr int kDrainProbeMs = 10;
constexpr int kUnloadPauseMs = 100;

volatile sig_atomic_t g_stopSignal = 0;
std::atomic<int> g_passMs{MainWorker::kPassMs};
std::atomic<int> g_quietPasses{MainWorker::kQuietPasses};

// The worker's end of the manager's socketpair, from the environment; 0
// when there is none or it is not an open socket.
int TakeManagerFd()
{
    const auto text = Libc::TakeEnv(StartupArgs::kEnvManagerFd);
    if (!text || text->empty())
        return 0;
    int fd = 0;
    try {
        std::size_t used = 0;
        // stoi stops at the first character that is not a digit: "12x" gives 12 with 2 of 3
        // characters used, and is refused. Text without a number, or out of range, throws and also
        // ends as 0.
        fd = std::stoi(*text, &used);
        if (used != text->size())
            fd = 0;
    } catch (...) {
        fd = 0;
    }
    struct stat st {};
    // The number may name a closed descriptor or some other file; WaitExit would take the poll
    // result of such a descriptor for the manager's.
    if (fd <= 0 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
        return 0;
    return fd;
}

// Creates the temporary directory for the site's user, then becomes that
// user. False when the user cannot be taken: then no application may run.
bool TakeSiteUser(const StartupArgs& args, std::string& tempDir)
{
    // Without a configured user the directory belongs to the ids the worker already has.
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    bool known = false;
    if (!args.UserName.empty()) {
        if (const ::passwd* pw = Libc::GetPwAsName(args.UserName.c_str())) {
            uid = pw->pw_uid;
            gid = pw->pw_gid;
            known = true;
        }
    }
    // Done before the change of user, which may take away the right to create a directory here and
    // give it to uid. A user name that is not found gets none. A failure is only logged, and the
    // worker goes on with an empty tempDir.
    if (args.UserName.empty() || known) {
        std::string error;
        tempDir = WorkerTempDir::Create(WorkerTempDir::Root(), args.SiteName, Libc::GetPid(), uid, gid, error);
        if (tempDir.empty())
            LogHelper::WriteSystemLog("* Error: QelAspd site " + args.SiteName +
                                      ": the worker has no temporary directory: " + error);
    }
    // The last case covers a worker that already runs as the site's user: the change may fail for
    // lack of privilege, but it is not needed.
    if (args.UserName.empty() || QelFuncs::ChangeUser(args.UserName, true) || (known && ::geteuid() == uid))
        return true;
    LogHelper::WriteSystemLog("* Error: QelAspd site " + args.SiteName + ": cannot run as user '" + args.UserName +
                              "'; the worker stops.");
    if (!tempDir.empty())
        WorkerTempDir::Remove(WorkerTempDir::Root(), args.SiteName, Libc::GetPid());
    return false;
}

}  // namespace

// Starts from the defaults, so a key that is absent keeps its value and an unknown key is ignored.
WorkerPace WorkerPace::Parse(std::string_view text)
{
    WorkerPace pace;
    for (const auto& [key, value] : WorkerKnobs::Parse(text)) {
        if (key == "pass")
            pace.PassMs = value;
        else if (key == "quiet")
            pace.QuietPasses = value;
    }
    return pace;
}

// Affects loops that start later: WaitExit copies the pace once, on entry.
void MainWorker::SetPace(WorkerPace pace)
{
    g_passMs = pace.PassMs;
    g_quietPasses = pace.QuietPasses;
}

WorkerPace MainWorker::Pace() { return WorkerPace{g_passMs.load(), g_quietPasses.load()}; }

// A reading that fails gives -1. CheckAutoExit counts that as 0 MiB, and as processor time it lies
// below any positive limit, so a failed reading does not retire a worker.
WorkerReadings WorkerReadings::Current()
{
    WorkerReadings r;
    r.ResidentBytes = [] {
        try {
            return QelFuncs::GetUsedMemory(Libc::GetPid());
        } catch (...) {
            return -1L;
        }
    };
    r.CpuSeconds = [] {
        try {
            const long ticks = QelFuncs::GetUsedTimes(Libc::GetPid());
            const long perSecond = ::sysconf(_SC_CLK_TCK);
            // sysconf can return -1, so the divisor is checked first. The division drops the
            // fraction: 1250 ticks at 100 per second are 12 s.
            return ticks < 0 || perSecond <= 0 ? -1L : ticks / perSecond;
        } catch (...) {
            return -1L;
        }
    };
    r.NowTicks = [] { return QelFuncs::NowTimeTicks(); };
    // Milliseconds to whole hours, then the hour of the day: 93600000 ms are 26 hours, which gives
    // 2.
    r.LocalHour = [] { return static_cast<int>(QelFuncs::NowTimeNum2() / 3600000 % 24); };
    r.Sleep = [](int ms) { QelFuncs::Sleep(ms); };
    return r;
}

// _lastLimitCheck reads the clock through the member, as the parameter has been moved from by
// then; _readings must therefore be declared before it in the class. The first limit check falls
// due one full interval after construction.
MainWorker::MainWorker(const StartupArgs& args, IWorkerHost& host, int managerFd, WorkerReadings readings)
    : _host(host),
      _readings(std::move(readings)),
      _managerFd(managerFd),
      _listenFd(args.ListenSocketFd),
      _parentPid(Libc::GetParentPid()),
      _maxCpuSeconds(args.MaxCpuTime),
      _maxMemoryMiB(args.MaxMemory),
      _siteName(args.SiteName),
      _lastLimitCheck(_readings.NowTicks())
{
}

int MainWorker::RealMain(const StartupArgs& args)
{
    // From the start, so that a stop asked for while the worker starts is
    // an orderly one.
    StopSignals::Install(&MainWorker::ParseSignal);
    if (const auto pace = Libc::TakeEnv(PaceVariable))
        SetPace(WorkerPace::Parse(*pace));
    const int managerFd = TakeManagerFd();
    // Raised before TakeSiteUser, because lifting the hard limit needs privileges that the site's
    // user normally lacks.
    if (QelFuncs::ScOpenMAX() < kOpenFiles)
        QelFuncs::SetOpenFileMax(kOpenFiles);
    std::string tempDir;
    if (!TakeSiteUser(args, tempDir))
        return 1;
    std::string bindError;
    // Engine and host come after the change of user, so what they run has the site user's rights.
    if (!QelNetEngine::BindDynamic(bindError))
        throw std::runtime_error("QelAspd.MainWorker: the native engine could not be loaded: " + bindError);

    auto host = CreateWorkerHost();
    // The worker works through this host, so host is declared first and destroyed last.
    MainWorker worker(args, *host, managerFd);
    worker.SetTempDirectory(tempDir);
    WorkerHostSettings settings;
    settings.SiteName = args.SiteName;
    settings.VirtualPath = args.VirtualPath;
    // A root taken as none (missing, or over the installation's own
    // folders) is not handed on: the host would serve a folder that exists.
    settings.PhysicalPath = args.NoRoot ? std::string() : args.PhysicalPath;
    settings.ListenFd = args.ListenSocketFd;
    settings.IndexPage = args.IndexPage;
    settings.HostAtQel = args.HostAtQel;
    settings.KeepAlive = args.KeepAlive;
    settings.DomainCount = args.DomainCount;
    settings.TempDirectory = tempDir;
    host->Init(settings);
    host->Start();
    // Started: whatever it says from now on is news (see Program::Main).
    LogHelper::HoldSystemLog(false);
    worker.Log("QelAspd site " + args.SiteName + ": worker " + std::to_string(Libc::GetPid()) + " started.");
    Libc::SetProgramName("W:" + args.SiteName.substr(0, 13));
    worker.WaitExit();
    worker.Shutdown();
    return 0;
}

void MainWorker::Log(const std::string& text) const { LogHelper::WriteSystemLog(text); }

void MainWorker::ParseSignal(int sig)
{
    if (StopSignals::IsStop(sig))
        g_stopSignal = 1;
}

void MainWorker::WaitExit()
{
    const WorkerPace pace = Pace();
    int passes = 0;
    while (!_stop) {
        if (g_stopSignal) {
            _stop = true;
            break;
        }
        bool interrupted = false;
        if (_managerFd <= 0) {
            interrupted = Libc::USleep(pace.PassMs * 1000) != 0;
        } else {
            // Only a hang-up matters: the manager writes nothing here, and
            // asking for input that nobody reads would wake every pass.
            ::pollfd pfd{_managerFd, 0, 0};
            // With no events requested, poll still reports a hang-up, an error or an invalid
            // descriptor; otherwise it serves as the timer of the pass.
            const int r = ::poll(&pfd, 1, pace.PassMs);
            if (r < 0 && errno == EINTR) {
                interrupted = true;
            } else if (r > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL))) {
                _stop = true;  // the manager has gone
                break;
            }
        }
        if (!interrupted) {
            if (_stop || g_stopSignal)
                continue;
            // Lines a busy log daemon did not take are reported once it
            // takes datagrams again, even when no new line comes.
            LogHelper::SendUnsentCount();
            // With QuietPasses at 10, both checks first run at pass 12, at 15 only the unload
            // check, at 18 both again. A multiple that falls on an interrupted pass is missed
            // until the next one.
            if (passes >= pace.QuietPasses) {
                if (passes % 3 == 0)
                    _host.CheckAppDomainUnload();
                if (passes % 6 == 0)
                    SignalTimedCall();
                // Overflow of a signed int is undefined. The margin of 100 leaves room for
                // interrupted passes, which count up without reaching this test. After the reset
                // the quiet period runs again.
                if (passes > INT_MAX - 100)
                    passes = 0;
            }
        }
        ++passes;
    }
    StopSignals::Ignore();
}

void MainWorker::SignalTimedCall()
{
    if (_stop)
        return;
    const int parent = Libc::GetParentPid();
    // A parent of 1 counts as orphaned even if it was already 1 at construction, as when the
    // manager died during start-up.
    if (parent == 1 || parent != _parentPid || !QelFuncs::PidExistsFromProc(parent)) {
        _stop = true;  // orphaned
        return;
    }
    const std::size_t poolThreads = QelCommon::ThreadPool::ThreadCount();
    _giveBack.Pass(_host.InFlight() > 0, poolThreads != _poolThreads);
    _poolThreads = poolThreads;
    const long now = _readings.NowTicks();
    // Asked only from the timed call, so the real interval is rounded up to the next such call.
    if (now - _lastLimitCheck >= kLimitCheckEveryMs) {
        _lastLimitCheck = now;
        CheckAutoExit();
    }
}

void MainWorker::CheckAutoExit()
{
    if (_stop)
        return;
    if (_maxMemoryMiB > 0) {
        const long bytes = _readings.ResidentBytes();
        // Whole MiB, rounded down and compared with '>': under a limit of 512, a use of 512.9 MiB
        // stays and 513 retires the worker.
        const long mib = bytes < 0 ? 0 : bytes / 1048576;
        if (mib > _maxMemoryMiB) {
            Log("QelAspd site " + _siteName + ": the worker uses " + std::to_string(mib) +
                " MiB of memory, above its limit; it retires.");
            SendSwitchSignal();
            _stop = true;
            return;
        }
    }
    if (_maxCpuSeconds >= kMinCpuLimitSeconds) {
        // With more than kBusyRequests in flight, the processor limit waits for the local hours
        // 3:00 to 5:59; a less busy worker retires at any hour. The memory limit above has no such
        // delay.
        if (_host.InFlight() > kBusyRequests) {
            const int hour = _readings.LocalHour();
            if (hour < 3 || hour > 5)
                return;
        }
        const long seconds = _readings.CpuSeconds();
        if (seconds >= _maxCpuSeconds) {
            Log("QelAspd site " + _siteName + ": the worker has used " + std::to_string(seconds) +
                " s of processor time, its limit; it retires.");
            SendSwitchSignal();
            _stop = true;
        }
    }
}

// Sends the pid in the size and byte order that ReadRetireNotice expects. _noticeSent is set only
// after a complete send, so the call in Shutdown repeats a failed notice but not a delivered one.
void MainWorker::SendSwitchSignal()
{
    if (_noticeSent || _managerFd <= 0)
        return;
    const int32_t pid = Libc::GetPid();
    for (;;) {
        // MSG_NOSIGNAL turns a vanished manager into an EPIPE error; otherwise SIGPIPE could end
        // the worker before its drain.
        const ssize_t n = ::send(_managerFd, &pid, sizeof pid, MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(sizeof pid)) {
            _noticeSent = true;
            return;
        }
        if (n < 0 && errno == EINTR) {
            Libc::Sched_Yield();
            continue;
        }
        return;
    }
}

void MainWorker::Shutdown()
{
    _stop = true;
    // Nothing is taken that the drain might cut; what waits in the shared
    // backlog goes to the replacement or to the other workers.
    _host.StopAccepting();
    // Zeroed after closing, so a second call cannot close an unrelated descriptor that has been
    // given the same number.
    if (_listenFd > 0) {
        Libc::Close(_listenFd);
        _listenFd = 0;
    }
    // Sent before the drain, so the manager can act while the last requests finish. It does
    // nothing when CheckAutoExit has already delivered the notice.
    SendSwitchSignal();
    // Waits at most kDrainPasses times kDrainPassMs and ends as soon as nothing is in flight.
    // Requests that outlast this are still running when Unload is called.
    for (int pass = 0; pass < kDrainPasses && _host.InFlight() > 0; ++pass) {
        const long deadline = _readings.NowTicks() + kDrainPassMs;
        while (_host.InFlight() > 0 && _readings.NowTicks() < deadline)
            _readings.Sleep(kDrainProbeMs);
    }
    _host.Unload();
    _readings.Sleep(kUnloadPauseMs);
    // Empty when TakeSiteUser could not create a directory; there is nothing to clear then.
    if (!_tempDirectory.empty()) {
        WorkerTempDir::Empty(_tempDirectory);
        // Possible only while the worker still runs as the directory's
        // parent owner; otherwise the manager removes it when it reaps us.
        ::rmdir(_tempDirectory.c_str());
    }
}

}  // namespace QelAspd
