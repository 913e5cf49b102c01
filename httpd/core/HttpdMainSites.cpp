// The site half of HttpdMain: loading every site at start, loading and
// unloading one site with the listener its port shares, and the stop.
#include "httpd/core/HttpdMain.h"

#include "common/Libc.h"
#include "httpd/core/HttpdAcceptor.h"
#include "httpd/core/HttpdHostPool.h"
#include "httpd/core/HttpdSiteConfig.h"
#include "httpd/core/Log.h"
#include "httpd/core/SiteHostManager.h"
#include "httpd/core/SitesInfo.h"
#include "net/ListenHelper.h"
#include "net/NetCore.h"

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

// Port -> listening descriptor, one listener per port shared by its sites.
class ListenerTable {
public:
    std::optional<int> Find(int port)
    {
        std::lock_guard lk(_lock);
        const auto it = _fds.find(port);
        return it == _fds.end() ? std::nullopt : std::optional(it->second);
    }
    void Add(int port, int fd)
    {
        std::lock_guard lk(_lock);
        _fds[port] = fd;
    }
    std::optional<int> Take(int port)
    {
        std::lock_guard lk(_lock);
        const auto it = _fds.find(port);
        if (it == _fds.end())
            return std::nullopt;
        const int fd = it->second;
        _fds.erase(it);
        return fd;
    }
    void Clear()
    {
        std::lock_guard lk(_lock);
        _fds.clear();
    }

private:
    std::mutex _lock;
    std::map<int, int> _fds;
};

ListenerTable& Listeners()
{
    static ListenerTable table;
    return table;
}

void CloseListener(int port, int fd)
{
    Listeners().Take(port);
    if (fd > 0)
        NetCore::RemoveListener(fd);
}

// Opens and registers the port's listener; absent (after a system-log line
// naming the address, the port, the site and the error) when the socket
// cannot be made.
std::optional<int> CreateListener(int port, bool useHttps, const std::string& siteName)
{
    const int fd = QelNetEngine::ListenHelper::CreateAndListen(port, HttpdMain::OnlyIPv4);
    if (fd <= 0) {
        Log::WriteSysLog("*** QelHttpd: site '" + siteName + "' cannot listen on " +
                         (HttpdMain::OnlyIPv4 ? "0.0.0.0" : "[::]") + " port " + std::to_string(port) + ": " +
                         std::strerror(-fd) + " (errno " + std::to_string(-fd) + "); the site is not loaded.");
        return std::nullopt;
    }
    Listeners().Add(port, fd);
    try {
        NetCore::AddListener_epoll(fd, useHttps, &HttpdAcceptor::OnAcceptEvent);
    } catch (...) {
        CloseListener(port, fd);
        throw;
    }
    return fd;
}

// A port used by HTTP and HTTPS sites at once cannot be served: checked
// against the loaded sites on every load, not only at start.
void CheckPortAgainstLoaded(const Httpd::HttpdSiteConfig& cfg, const std::string& siteName)
{
    std::vector<Httpd::SitePortInfo> loaded;
    for (const SitePtr& site : HttpdHostPool::Sites())
        loaded.push_back({site->SiteName(), site->Config().SitePort(), site->Config().SiteUseHttps});
    Httpd::SitesInfo::CheckPortClash({siteName, cfg.SitePort(), cfg.SiteUseHttps}, loaded);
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
        LoadSite(name);
        std::this_thread::yield();
    }
    IsStopping = false;
    IsRunning = true;
    return true;
}

void HttpdMain::LoadSite(const std::string& siteName)
{
    const std::string path = SiteConfigDir() + siteName;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        Log::WriteSysLog("QelHttpd.HttpdMain.LoadSite(...): Can't found config file:" + path);
        return;
    }
    std::lock_guard lk(SiteLock());
    if (HttpdHostPool::SiteExist(siteName))
        return;
    Httpd::HttpdSiteConfig cfg(path);
    CheckPortAgainstLoaded(cfg, siteName);
    const int port = cfg.SitePort();
    std::optional<int> created;
    if (!Listeners().Find(port)) {
        created = CreateListener(port, cfg.SiteUseHttps, siteName);
        if (!created)
            return;
    }
    try {
        const bool writeLog = !cfg.SiteNotWriteLog;
        HttpdHostPool::AddHost(std::make_shared<SiteHostManager>(std::move(cfg)));
        if (writeLog)
            Log::AddSite(siteName);
    } catch (...) {
        // A listener made for this site alone must not outlive it.
        if (created)
            CloseListener(port, *created);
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
    bool portInUse = false;
    for (const auto& p : HttpdHostPool::GetSitePorts())
        portInUse = portInUse || p.Port == port;
    if (!portInUse) {
        if (const auto fd = Listeners().Take(port); fd && *fd > 0)
            NetCore::RemoveListener(*fd);
    }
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
    UnloadSite(siteName);
    LoadSite(siteName);
    // A load that found no file or no listener has logged why; only a site
    // that is really back is reported as loaded.
    if (HttpdHostPool::SiteExist(siteName))
        Log::WriteSysLog("Load or reload site: " + siteName);
}

void HttpdMain::Stop()
{
    if (!IsRunning || IsStopping)
        return;
    HttpdAcceptor::Stopping = true;
    std::lock_guard lk(StopLock());
    if (!IsRunning || IsStopping)
        return;
    IsStopping = true;
    try {
        NetCore::CloseAllListens();
        Listeners().Clear();
        HttpdAcceptor::Stopping = true;
        HttpdAcceptor::Closed = true;
        HttpdHostPool::Clear();
        Log::FlushAll();
        NetCore::CloseEngine();
    } catch (...) {
        // The stop goes on: the server is marked down and signalled anyway.
    }
    IsRunning = false;
    ::kill(::getpid(), SIGUSR1);
    IsStopping = false;
}

}  // namespace QelHttpd
