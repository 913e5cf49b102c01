/*
 * Keeps a worker's set of application contexts, which share one listening socket, and replaces
 * those that unload. Init stores the settings and must come before Start, which fills the list. A
 * context's broker reports an unload to OnAppHostUnload, which only notes the time; a later
 * CheckAppDomainUnload swaps the context for a new one. The list and the warm-up threads are
 * guarded by _lock, while the flag _unloadAll ends all replacement once the whole worker unloads.
 */
#include "aspd/host/AspApplicationHostHelper.h"

#include "aspd/base/LogHelper.h"
#include "aspd/base/StartupArgs.h"
#include "aspd/base/WorkerKnobs.h"
#include "aspd/host/AspEngineBroker.h"
#include "aspd/host/QelWebApplicationHost.h"
#include "common/Libc.h"
#include "common/QelFuncs.h"
#include "common/UnhandledException.h"
#include "common/UniqueFd.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace QelAspd {

AspApplicationHostHelper::Environment AspApplicationHostHelper::Environment::Current()
{
    Environment env;
    env.NowTicks = [] { return QelCommon::QelFuncs::NowTimeTicks(); };
    env.SystemLog = [](const std::string& line) { LogHelper::WriteSystemLog(line); };
    env.Limits = ParseLimits(QelCommon::Libc::TakeEnv(LimitsVariable).value_or(""));
    return env;
}

// Starts from the default limits and overrides those whose key appears; unknown keys are ignored.
// WorkerKnobs::Parse passes on positive numbers only, so no limit can be set to zero here.
AspxCore::IntakeLimits AspApplicationHostHelper::ParseLimits(std::string_view text)
{
    AspxCore::IntakeLimits limits;
    for (const auto& [key, value] : WorkerKnobs::Parse(text)) {
        if (key == "first")
            limits.FirstReceiveMsec = value;
        else if (key == "head")
            limits.Timeouts.headBaseMs = value;
        else if (key == "headmax")
            limits.Timeouts.headMaxMs = value;
        else if (key == "headbytes")
            limits.Timeouts.headBytesPerExtraSecond = value;
        else if (key == "body")
            limits.Timeouts.bodyGraceMs = value;
        else if (key == "rate")
            limits.Timeouts.bodyMinBytesPerSecond = value;
        else if (key == "inflight")
            limits.MaxInFlight = value;
    }
    // A deadline never shorter than its start.
    limits.Timeouts.headMaxMs = std::max(limits.Timeouts.headMaxMs, limits.Timeouts.headBaseMs);
    // With "head=500,headmax=200" both values end up as 500.
    return limits;
}

std::shared_ptr<IWorkerHost> CreateWorkerHost() { return AspApplicationHostHelper::Create(); }

std::shared_ptr<AspApplicationHostHelper> AspApplicationHostHelper::Create(Environment environment)
{
    return std::shared_ptr<AspApplicationHostHelper>(new AspApplicationHostHelper(std::move(environment)));
}

AspApplicationHostHelper::AspApplicationHostHelper(Environment environment) : _env(std::move(environment)) {}

// Takes both lists out under the lock and works on them outside it, since joining can last as long
// as a warm-up does. The join is required: destroying a std::thread that is still joinable ends
// the process.
AspApplicationHostHelper::~AspApplicationHostHelper()
{
    std::vector<AppHostInfo> list;
    std::vector<WarmUp> warmUps;
    {
        std::lock_guard lock(_lock);
        list.swap(_list);
        warmUps.swap(_warmUps);
    }
    for (const AppHostInfo& info : list)
        info.AspHost->StopAccepting();
    for (WarmUp& warmUp : warmUps)
        if (warmUp.Thread.joinable())
            warmUp.Thread.join();
    // The contexts end here (or with their last connection), outside the lock.
}

void AspApplicationHostHelper::Log(const std::string& text) const
{
    if (_env.SystemLog)
        _env.SystemLog(text);
}

void AspApplicationHostHelper::Init(const std::string& site_name, const std::string& vpath, const std::string& root,
                                    int listen_fd, const std::string& defaultPage, bool hostAtQel, bool keep_alive,
                                    int domains, const std::string& workerDirectory)
{
    // No root folder (none given, or it does not exist) means no root: the
    // contexts answer every request 404 and read nothing of an application.
    // They still need a folder of their own as their base: the one named,
    // else the worker's private directory, never the working directory.
    std::error_code ec;
    // The error_code overload does not throw, so a folder that cannot be examined counts as no
    // root.
    _noRoot = root.empty() || !std::filesystem::is_directory(root, ec);
    const std::string& base = root.empty() ? workerDirectory : root;
    if (base.empty())
        throw std::invalid_argument("QelAspd: the site has no root and the worker no directory of its own.");
    // _root ends with '/' in either case; a root that was named but does not exist is still used
    // as the base.
    _root = base.back() == '/' ? base : base + '/';
    _siteName = site_name;
    _virtualPath = StartupArgs::NormalVirtualPath(vpath);
    _listenFd = listen_fd;
    _defaultPage = defaultPage;
    _hostAtQel = hostAtQel;
    _keepAlive = keep_alive;
    // Zero or a negative number still gives one context.
    _domains = std::max(domains, 1);
    _workerDirectory = workerDirectory;
}

void AspApplicationHostHelper::Init(const WorkerHostSettings& settings)
{
    Init(settings.SiteName, settings.VirtualPath, settings.PhysicalPath, settings.ListenFd, settings.IndexPage,
         settings.HostAtQel, settings.KeepAlive, settings.DomainCount, settings.TempDirectory);
}

void AspApplicationHostHelper::Start()
{
    // The lock is taken anew for each context, so other callers can get in between two starts.
    for (int i = 0; i < _domains; ++i) {
        std::lock_guard lock(_lock);
        StartOne();
    }
}

AspApplicationHostHelper::AppHostInfo AspApplicationHostHelper::CreateAspNetHost()
{
    // The broker is held by this object's list, so a strong pointer would form a cycle and neither
    // would be freed. Once the helper is gone, a late unload report does nothing. weak_from_this
    // needs an existing shared_ptr, which Create provides.
    std::weak_ptr<AspApplicationHostHelper> self = weak_from_this();
    auto broker = std::make_shared<AspEngineBroker>([self](int domainId) {
        if (auto helper = self.lock())
            helper->OnAppHostUnload(domainId);
    });
    QelWebApplicationHost::Options options;
    options.WorkerDirectory = _workerDirectory;
    options.Host.Limits = _env.Limits;
    options.Host.NoRoot = _noRoot;
    options.Host.SystemLog = _env.SystemLog;
    auto host = QelWebApplicationHost::CreateApplicationHost(_siteName, _virtualPath, _root, options);
    host->Configure(_siteName, broker, _defaultPage, _hostAtQel, _keepAlive);
    AppHostInfo info;
    info.DomainId = host->DomainId();
    info.AspHost = std::move(host);
    info.Broker = std::move(broker);
    return info;
}

// Called with _lock held, by Start and CheckAppDomainUnload. The context enters the list only
// after it accepts, so a failure before that leaves no entry; the new entry is last, which the
// return value relies on.
int AspApplicationHostHelper::StartOne()
{
    AppHostInfo info = CreateAspNetHost();
    StartWarmUp(info.AspHost);
    // Each context gets its own duplicate, so closing one leaves _listenFd and the other contexts'
    // descriptors open. The 3 keeps the duplicate clear of the standard streams, and the
    // close-on-exec flag keeps it from programs started later.
    QelCommon::UniqueFd fd(::fcntl(_listenFd, F_DUPFD_CLOEXEC, 3));
    if (!fd)
        throw std::system_error(errno, std::generic_category(), "QelAspd: cannot duplicate the listening socket");
    info.AspHost->StartAccept(fd.Get());
    // Given up only after StartAccept has returned; if that throws, the duplicate is closed here.
    fd.Release();
    _list.push_back(std::move(info));
    return _list.back().DomainId;
}

void AspApplicationHostHelper::StartWarmUp(const std::shared_ptr<AspxCore::IAspxApplicationHost>& host)
{
    // Finished warm-ups let go of their threads here, so a worker that
    // replaces many contexts keeps only the ones still running.
    std::erase_if(_warmUps, [](WarmUp& warmUp) {
        // Done is set as the thread's last step, so the join after it hardly waits.
        if (!warmUp.Done->load())
            return false;
        warmUp.Thread.join();
        return true;
    });
    // Shared by the thread and its list entry, because the entry may move within the vector while
    // the thread runs.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread holds its own reference to the host, so the context outlives its warm-up even
    // when it is replaced meanwhile.
    std::thread thread([host, done] {
        QelCommon::UnhandledException::Guard([&] { host->Preheating(); });
        done->store(true);
    });
    _warmUps.push_back(WarmUp{std::move(thread), std::move(done)});
}

void AspApplicationHostHelper::OnAppHostUnload(int domainId)
{
    if (_unloadAll.load())
        return;
    Log("QelAspd site " + _siteName + ": worker " + std::to_string(QelCommon::Libc::GetPid()) +
        ": application context " + std::to_string(domainId) + " unloads.");
    std::lock_guard lock(_lock);
    for (AppHostInfo& info : _list)
        if (info.DomainId == domainId) {
            // A second report for the same context restarts its waiting time; an id no longer in
            // the list changes nothing.
            info.UnloadTimeTicks = _env.NowTicks();
            break;
        }
}

// Replaces at most one context per call, so several that are due need several calls. The new one
// is started under the same lock that removed the old one, so other users of the list do not see
// it one short.
void AspApplicationHostHelper::CheckAppDomainUnload()
{
    if (_unloadAll.load())
        return;
    // Declared before the lock: the replaced context is let go of after it.
    std::optional<AppHostInfo> replaced;
    int created = 0;
    {
        std::lock_guard lock(_lock);
        if (_list.empty())
            return;
        const long now = _env.NowTicks();
        const auto due = std::find_if(_list.begin(), _list.end(), [now](const AppHostInfo& info) {
            // A context that has not reported an unload has no time and is passed over.
            return info.UnloadTimeTicks && now - *info.UnloadTimeTicks >= kReplaceAfterMs;
        });
        if (due == _list.end())
            return;
        replaced = std::move(*due);
        _list.erase(due);
        created = StartOne();
    }
    Log("QelAspd site " + _siteName + ": worker " + std::to_string(QelCommon::Libc::GetPid()) +
        ": application context " + std::to_string(created) + " replaces context " +
        std::to_string(replaced->DomainId) + ".");
}

// Returns shared references, so callers can use the hosts without holding _lock. That matters for
// calls such as UnLoadAppDomain: a host that reports back through OnAppHostUnload may need the
// same lock.
std::vector<std::shared_ptr<AspxCore::IAspxApplicationHost>> AspApplicationHostHelper::Hosts() const
{
    std::vector<std::shared_ptr<AspxCore::IAspxApplicationHost>> hosts;
    std::lock_guard lock(_lock);
    for (const AppHostInfo& info : _list)
        hosts.push_back(info.AspHost);
    return hosts;
}

// Adds up one counting method over the listed contexts; a context already replaced is no longer
// included. The lock is held during the calls, so the counting methods must not call back into
// this class.
int AspApplicationHostHelper::Sum(int (AspxCore::IAspxApplicationHost::*count)() const) const
{
    std::lock_guard lock(_lock);
    int total = 0;
    for (const AppHostInfo& info : _list)
        total += (*info.AspHost.*count)();
    return total;
}

void AspApplicationHostHelper::Unload()
{
    // The exchange lets only the first call through. The flag is set before any host unloads, so
    // the reports that follow are neither logged nor taken as a reason to start new contexts.
    if (_unloadAll.exchange(true))
        return;
    for (const auto& host : Hosts())
        host->UnLoadAppDomain();
}

void AspApplicationHostHelper::StopAccepting()
{
    for (const auto& host : Hosts())
        host->StopAccepting();
}

int AspApplicationHostHelper::InFlight() const { return Sum(&AspxCore::IAspxApplicationHost::OpenConnections); }

int AspApplicationHostHelper::AspWorkingCount() const
{
    return Sum(&AspxCore::IAspxApplicationHost::AspWorkingCount);
}

std::vector<std::pair<int, bool>> AspApplicationHostHelper::Contexts() const
{
    std::lock_guard lock(_lock);
    std::vector<std::pair<int, bool>> ids;
    // The second value is true for a context that has reported its unload and still awaits
    // replacement.
    for (const AppHostInfo& info : _list)
        ids.emplace_back(info.DomainId, info.UnloadTimeTicks.has_value());
    return ids;
}

}  // namespace QelAspd
