// The site half of HttpdMain: loading every site at start, loading and
// unloading one site with the listener its port shares, reloading one in
// place, and the stop.
#include "httpd/server/HttpdMain.h"

#include "common/Libc.h"
#include "httpd/bridge/BridgeBase.h"
#include "httpd/connection/ConnectionLimit.h"
#include "httpd/connection/RequestsInFlight.h"
#include "httpd/intake/HttpdAcceptor.h"
#include "httpd/logging/Log.h"
#include "httpd/server/ConsoleReport.h"
#include "httpd/sites/HostClaims.h"
#include "httpd/sites/HttpdHostPool.h"
#include "httpd/sites/HttpdSiteConfig.h"
#include "httpd/sites/SiteHostManager.h"
#include "httpd/sites/SitesInfo.h"
#include "net/ListenHelper.h"
#include "net/NetCore.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <signal.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace QelHttpd {

using QelNetEngine::NetCore;

namespace {

std::mutex& SiteLock()
{
    static std::mutex lock;
    return lock;
}

std::mutex& StopLock()
{
    static std::mutex lock;
    return lock;
}

// Port -> listening descriptor and the HTTPS flag it was registered with;
// one listener per port, shared by its sites.
struct Listener {
    int Fd;
    bool UseHttps;
};

class ListenerTable {
public:
    std::optional<Listener> Find(int port)
    {
        std::lock_guard lk(_lock);
        const auto it = _entries.find(port);
        return it == _entries.end() ? std::nullopt : std::optional(it->second);
    }
    void Set(int port, Listener listener)
    {
        std::lock_guard lk(_lock);
        _entries[port] = listener;
    }
    std::optional<Listener> Take(int port)
    {
        std::lock_guard lk(_lock);
        const auto it = _entries.find(port);
        if (it == _entries.end())
            return std::nullopt;
        const Listener listener = it->second;
        _entries.erase(it);
        return listener;
    }
    void Clear()
    {
        std::lock_guard lk(_lock);
        _entries.clear();
    }

private:
    std::mutex _lock;
    std::map<int, Listener> _entries;
};

ListenerTable& Listeners()
{
    static ListenerTable table;
    return table;
}

void CloseListenerFd(int fd)
{
    if (fd > 0)
        NetCore::RemoveListener(fd);
}

// Opens and registers a listener for the port, leaving the table to the
// caller; absent (after a system-log line naming the address, the port, the
// site and the error) when the socket cannot be made. Listeners are made
// with SO_REUSEPORT, so a second one can open on a port whose listener is
// still serving.
std::optional<int> CreateListener(int port, bool useHttps, const std::string& siteName)
{
    const int fd = QelNetEngine::ListenHelper::CreateAndListen(port, HttpdMain::OnlyIPv4);
    if (fd <= 0) {
        Log::WriteSysLog("*** QelHttpd: site '" + siteName + "' cannot listen on " +
                         (HttpdMain::OnlyIPv4 ? "0.0.0.0" : "[::]") + " port " + std::to_string(port) + ": " +
                         std::strerror(-fd) + " (errno " + std::to_string(-fd) + "); the site is not loaded.");
        ConsoleReport::SiteFailed(siteName, "cannot listen on port " + std::to_string(port) + ": " +
                                                std::strerror(-fd));
        return std::nullopt;
    }
    try {
        NetCore::AddListener_epoll(fd, useHttps, &HttpdAcceptor::OnAcceptEvent);
    } catch (...) {
        CloseListenerFd(fd);
        throw;
    }
    return fd;
}

bool PortInUse(int port)
{
    for (const auto& p : HttpdHostPool::GetSitePorts())
        if (p.Port == port)
            return true;
    return false;
}

// Closes the port's listener once no loaded site uses the port.
void CloseListenerIfUnused(int port)
{
    if (PortInUse(port))
        return;
    if (const auto listener = Listeners().Take(port))
        CloseListenerFd(listener->Fd);
}

// A port used by HTTP and HTTPS sites at once cannot be served: checked
// against the loaded sites on every load, not only at start. The site being
// reloaded is not checked against its own former self.
void CheckPortAgainstLoaded(const Httpd::HttpdSiteConfig& cfg, const std::string& siteName)
{
    std::vector<Httpd::SitePortInfo> loaded;
    for (const SitePtr& site : HttpdHostPool::Sites())
        if (site->SiteName() != siteName)
            loaded.push_back({site->SiteName(), site->Config().SitePort(), site->Config().SiteUseHttps});
    Httpd::SitesInfo::CheckPortClash({siteName, cfg.SitePort(), cfg.SiteUseHttps}, loaded);
}

// True when every request in flight ended within the wait.
bool WaitForRequests(int waitMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (RequestsInFlight::Count() > 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// What the operator must see of a site just put in the table: how many
// warnings its loading wrote, a root folder it may not enter, and every
// host name it shares with another loaded site (one of the two is then
// shadowed). Those last two are shown on the console as well.
void ReportLoaded(const SitePtr& site)
{
    ConsoleReport::SiteWarnings(site->SiteName(), site->WarningCount());
    if (const std::string& root = site->Config().RootRefusedWarning(); !root.empty())
        ConsoleReport::Warning(root);
    for (const std::string& warning : HostClaimWarnings(HttpdHostPool::Sites(), site)) {
        Log::WriteSysLog(warning);
        ConsoleReport::Warning(warning);
    }
}

bool SiteFileExists(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// Builds the site from its file and puts it in place of the loaded one of
// the same name, which keeps serving until then; the requests it has begun
// hold it and finish on it. The site is built before any listener opens
// for it, so a TLS listener finds its certificates. The listener of the
// new port is opened before the swap (a new one too when the HTTPS flag of
// a lone site changes), the ones no site uses any more are closed after
// it. False when no listener could be made (logged); the loaded site is
// then left to the caller. A parse or build error propagates, the loaded
// site likewise untouched.
bool SwapSite(const std::string& siteName, const std::string& path)
{
    Httpd::HttpdSiteConfig cfg(path);
    CheckPortAgainstLoaded(cfg, siteName);
    const int port = cfg.SitePort();
    const bool useHttps = cfg.SiteUseHttps;
    const bool writeLog = !cfg.SiteNotWriteLog;
    SitePtr next = std::make_shared<SiteHostManager>(std::move(cfg));

    const std::optional<Listener> current = Listeners().Find(port);
    std::optional<int> created;
    if (!current || current->UseHttps != useHttps) {
        created = CreateListener(port, useHttps, siteName);
        if (!created)
            return false;
    }
    const SitePtr old = HttpdHostPool::GetHostManager(siteName);
    try {
        // Present already when logging stays on: records written by either
        // version of the site go to the same entry, none is lost.
        if (writeLog)
            Log::AddSite(siteName);
        HttpdHostPool::Replace(next);
    } catch (...) {
        if (created)
            CloseListenerFd(*created);
        throw;
    }

    if (created) {
        Listeners().Set(port, {*created, useHttps});
        if (current)
            CloseListenerFd(current->Fd);
    }
    if (old && old->Config().SitePort() != port)
        CloseListenerIfUnused(old->Config().SitePort());
    if (!writeLog)
        Log::RemoveSite(siteName);
    ReportLoaded(next);
    return true;
}

}  // namespace

bool HttpdMain::Start()
{
    if (IsRunning)
        return true;
    const Httpd::SitesInfo sites(SiteConfigDir());
    const auto names = sites.SiteNames();
    if (!names)
        throw std::runtime_error("Can't found site in the configuration Directory!");
    HttpdHostPool::Clear();
    for (const std::string& name : *names) {
        // A refused root folder keeps its site out, not the other sites;
        // other faults of a site file still end the start.
        try {
            LoadSite(name);
        } catch (const Httpd::SiteRefused& e) {
            Log::WriteSysLog("* Error: QelHttpd.HttpdMain: Load site " + name + " failed: " + e.what());
            ConsoleReport::SiteFailed(name, e.what());
        }
        std::this_thread::yield();
    }
    IsStopping = false;
    IsRunning = true;
    return true;
}

void HttpdMain::LoadSite(const std::string& siteName)
{
    const std::string path = SiteConfigDir() + siteName;
    if (!SiteFileExists(path)) {
        Log::WriteSysLog("QelHttpd.HttpdMain.LoadSite(...): Can't found config file:" + path);
        ConsoleReport::SiteFailed(siteName, "there is no site file " + path);
        return;
    }
    std::lock_guard lk(SiteLock());
    if (HttpdHostPool::SiteExists(siteName))
        return;
    Httpd::HttpdSiteConfig cfg(path);
    CheckPortAgainstLoaded(cfg, siteName);
    const int port = cfg.SitePort();
    std::optional<int> created;
    if (!Listeners().Find(port)) {
        created = CreateListener(port, cfg.SiteUseHttps, siteName);
        if (!created)
            return;
        Listeners().Set(port, {*created, cfg.SiteUseHttps});
    }
    try {
        const bool writeLog = !cfg.SiteNotWriteLog;
        const SitePtr site = std::make_shared<SiteHostManager>(std::move(cfg));
        // Its log entry comes first: a request served the moment the site
        // is in the pool must find it, or its record is lost.
        if (writeLog)
            Log::AddSite(siteName);
        HttpdHostPool::AddHost(site);
        ReportLoaded(site);
    } catch (...) {
        if (!HttpdHostPool::SiteExists(siteName))
            Log::RemoveSite(siteName);
        // A listener made for this site alone must not outlive it.
        if (created) {
            Listeners().Take(port);
            CloseListenerFd(*created);
        }
        throw;
    }
}

void HttpdMain::UnloadSite(const std::string& siteName)
{
    std::lock_guard lk(SiteLock());
    const SitePtr site = HttpdHostPool::GetHostManager(siteName);
    if (!site)
        return;
    const int port = site->Config().SitePort();
    HttpdHostPool::Remove(siteName);
    CloseListenerIfUnused(port);
    // Its queued access-log records are sent, not dropped.
    Log::RemoveSite(siteName);
}

void HttpdMain::StopApplication(const std::string& siteName)
{
    UnloadSite(siteName);
    Log::WriteSysLog("Stop site: " + siteName);
}

void HttpdMain::RestartApplication(const std::string& siteName)
{
    const std::string path = SiteConfigDir() + siteName;
    if (!HttpdHostPool::SiteExists(siteName) || !SiteFileExists(path)) {
        // Nothing to swap with, or nothing to load (logged by the load).
        UnloadSite(siteName);
        LoadSite(siteName);
    } else {
        // The loaded site serves until the new one is in place; a new one
        // that cannot be had leaves the site unloaded.
        bool swapped = false;
        try {
            std::lock_guard lk(SiteLock());
            swapped = SwapSite(siteName, path);
        } catch (...) {
            UnloadSite(siteName);
            throw;
        }
        if (!swapped)
            UnloadSite(siteName);
    }
    // A load that found no file or no listener has logged why; only a site
    // that is really back is reported as loaded.
    if (HttpdHostPool::SiteExists(siteName))
        Log::WriteSysLog("Load or reload site: " + siteName);
}

void HttpdMain::Stop()
{
    if (!IsRunning || IsStopping)
        return;
    ConnectionLimit::Stopping = true;
    std::lock_guard lk(StopLock());
    if (!IsRunning || IsStopping)
        return;
    IsStopping = true;
    try {
        NetCore::CloseAllListens();
        Listeners().Clear();
        ConnectionLimit::Stopping = true;
        HttpdAcceptor::Closed = true;
        // A tunnel would hold the stop for as long as its peers talk.
        Bridge::BridgeBase::CloseTunnels();
        // Requests still routed or answered (relayed ones too, up to their
        // answer's end) finish on their sites and write their records; one
        // that outlasts the wait ends with the process, unanswered and
        // unrecorded.
        WaitForRequests(kStopWaitMs);
        HttpdHostPool::Clear();
        Log::FlushAll();
        NetCore::CloseEngine();
        // A record of an answer that ended during the flush.
        Log::FlushAll();
    } catch (...) {
        // The stop goes on: the server is marked down and signalled anyway.
    }
    IsRunning = false;
    // Ignored since the stop began; from here the signal ends the process,
    // which the launcher takes for an orderly stop.
    QelCommon::Libc::Signal_Default(QelCommon::SigNum::SIGUSR1_);
    ::kill(::getpid(), SIGUSR1);
    IsStopping = false;
}

}  // namespace QelHttpd
