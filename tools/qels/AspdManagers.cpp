/*
 * Starts, watches, restarts and stops one QelAspd process per site that needs one. StartAll scans
 * the site directory, and WaitStarted then follows the new processes until their sockets appear.
 * Later the owner has to call Poll regularly: it moves ended managers from _managers to _due with
 * a back-off time, and StartDue brings them back from there. Stop and StopAll take sites out of
 * both maps, so a site stopped by command is not started again.
 */
#include "tools/qels/AspdManagers.h"

#include "tools/qels/Console.h"

#include "common/ConfigHandler.h"
#include "common/SiteConfig.h"
#include "common/UnixSocketProbe.h"
#include "httpd/sites/HttpdSiteConfig.h"
#include "httpd/sites/SitesInfo.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace Qels {

namespace {

namespace fs = std::filesystem;

// Device and inode tell one socket file from another at the same path. A missing path or another
// kind of file gives 0:0.
std::pair<dev_t, ino_t> SocketFileId(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return {0, 0};
    return {st.st_dev, st.st_ino};
}

void SayKilled(const std::string& site)
{
    Say("QelAspd " + site + " did not stop within " + std::to_string(AspdManagers::kStopWaitMs / 1000) +
        " s and was killed");
}

std::string SocketPath(const std::string& site) { return std::string(AspdManagers::kSocketDir) + site + ".sock"; }

// A manager gets exactly the variables the launcher sets for it.
bool IsAspdVariable(std::string_view name) { return name.substr(0, 9) == "QEL_ASPD_"; }

// The name is appended to directory paths, so a slash, "." or ".." must not get through: they
// would lead out of the site directory.
bool IsSiteName(std::string_view name)
{
    return QelHttpd::Httpd::SitesInfo::IsSiteFileName(name) && name.find('/') == std::string_view::npos &&
           name != "." && name != "..";
}

}  // namespace

AspdManagers::AspdManagers(std::string root) : _root(std::move(root)) {}

AspdManagers::~AspdManagers() { StopAll(); }

// qel.conf is read on each call, so a changed site directory takes effect without a restart. An
// empty result means that the configuration could not be read.
std::string AspdManagers::SiteDirectory() const
{
    try {
        const auto kv = QelCommon::ConfigHandler::ParseConfig(std::string_view(_root + "qel.conf"));
        return QelCommon::SiteConfig::SiteConfigDir(kv, _root);
    } catch (const std::exception&) {
        return {};
    }
}

bool AspdManagers::UsesAspd(const std::string& site)
{
    const std::string dir = SiteDirectory();
    if (dir.empty() || !IsSiteName(site))
        return false;
    // A site file that is missing or cannot be parsed counts as a site without a worker. The
    // recorded application host ports go into the reading.
    try {
        const QelHttpd::Httpd::HttpdSiteConfig config(dir + site, _appHostPorts, false);
        return config.HasAspNetBridge();
    } catch (const std::exception&) {
        return false;
    }
}

bool AspdManagers::StartOne(const std::string& site)
{
    _due.erase(site);
    // The start is noted before the attempt, so a failed start counts as a very short run when
    // StartDue asks for the next wait.
    _backoff[site].Started(RestartBackoff::Clock::now());
    try {
        auto manager = ChildProcess::Start(_root + "QelAspd",
                                           {{"QEL_ASPD_SITE_NAME", site}, {"QEL_ASPD_UNIX_PATH", SocketPath(site)}},
                                           -1, &IsAspdVariable);
        Say("QelAspd " + site + " pid " + std::to_string(manager.Pid()));
        _managers.insert_or_assign(site, std::move(manager));
        return true;
    } catch (const std::exception& e) {
        Say("QelAspd " + site + " not started: " + e.what());
        return false;
    }
}

void AspdManagers::StartAll()
{
    const std::string dir = SiteDirectory();
    std::error_code ec;
    if (dir.empty() || !fs::is_directory(dir, ec))
        return;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file(ec) && !_managers.count(name) && UsesAspd(name)) {
            // The old socket file is noted before the start. Noted later, it could already be the
            // new manager's own, and WaitStarted would wait for a change that never comes.
            _starting.insert_or_assign(name, SocketFileId(SocketPath(name)));
            StartOne(name);
        }
    }
}

std::string AspdManagers::WaitStarted()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
    while (!_starting.empty() && std::chrono::steady_clock::now() < deadline) {
        for (auto it = _starting.begin(); it != _starting.end();) {
            const std::string sock = SocketPath(it->first);
            const auto manager = _managers.find(it->first);
            // The ended manager stays in _managers with its status, so the next Poll still reports
            // it and plans its restart.
            if (manager == _managers.end() || manager->second.Poll()) {
                // Poll reports the end; only a live socket stops everything.
                if (QelCommon::UnixSocketProbe::Probe(sock) == QelCommon::UnixSocketProbe::State::Live)
                    return "QelAspd " + it->first + " ended during start-up: its socket " + sock +
                           " is live, another installation's (or a left-over) manager listens on it";
                it = _starting.erase(it);
                continue;
            }
            const auto now = SocketFileId(sock);
            // Listening is taken from a socket file that differs from the one noted before the
            // start; a left-over file with the same inode does not count.
            if (now.second != 0 && now != it->second)
                it = _starting.erase(it);
            else
                ++it;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // At the deadline the wait just ends: slow managers keep running and no error is returned.
    _starting.clear();
    return {};
}

void AspdManagers::Stop(std::string_view site)
{
    // A site waiting for its restart has no entry in _managers, so its pending start is cancelled
    // before the early return.
    if (const auto due = _due.find(site); due != _due.end())
        _due.erase(due);
    const auto it = _managers.find(site);
    if (it == _managers.end())
        return;
    // True means that SIGTERM was not enough and the manager was killed.
    if (it->second.Stop(kStopWaitMs))
        SayKilled(it->first);
    Say("QelAspd " + it->first + " ended: " + ChildProcess::Describe(it->second.Status().value_or(0)));
    _managers.erase(it);
}

void AspdManagers::Reload(std::string_view site)
{
    const std::string name(site);
    if (!UsesAspd(name)) {
        Stop(site);
        return;
    }
    // A running manager keeps its socket and replaces its workers in turn
    // (SIGHUP), so the site serves on through the load.
    if (const auto it = _managers.find(site); it != _managers.end() && !it->second.Poll()) {
        it->second.Signal(SIGHUP);
        return;
    }
    // Clears away a manager that has ended, or a start that is still pending, so that the site
    // starts now and not after its back-off.
    Stop(site);
    StartOne(name);
}

void AspdManagers::RecordAppHostPort(std::string_view site, uint16_t port) { _appHostPorts.TryAdd(site, port); }

void AspdManagers::Poll()
{
    const auto now = RestartBackoff::Clock::now();
    for (auto it = _managers.begin(); it != _managers.end();) {
        if (it->second.Poll()) {
            const auto wait = _backoff[it->first].Ended(now);
            const int status = it->second.Status().value_or(0);
            const std::string why = ChildProcess::Explain(status);
            Say("QelAspd " + it->first + " ended: " + ChildProcess::Describe(status) + "; starting it again " +
                RestartBackoff::When(wait) + (why.empty() ? "" : "; " + why));
            _due.insert_or_assign(it->first, now + wait);
            it = _managers.erase(it);
        } else {
            ++it;
        }
    }
    // Runs after the loop, so a manager with a wait of 0 is started again within the same call.
    StartDue();
}

void AspdManagers::StartDue()
{
    const auto now = RestartBackoff::Clock::now();
    // The sites are copied first because the loop below erases from _due and adds to it, which
    // must not happen while it is being walked.
    std::vector<std::string> due;
    for (const auto& [site, at] : _due)
        if (now >= at)
            due.push_back(site);
    for (const std::string& site : due) {
        _due.erase(site);
        // The site file may have changed meanwhile.
        if (!UsesAspd(site)) {
            Say("QelAspd " + site + " not started again: the site has no application worker now");
            continue;
        }
        // A failed start goes back into _due. If the last wait was 2 s, the next is 4 s, up to the
        // limit of the back-off.
        if (!StartOne(site)) {
            const auto wait = _backoff[site].Ended(now);
            Say("QelAspd " + site + ": trying again " + RestartBackoff::When(wait));
            _due.insert_or_assign(site, now + wait);
        }
    }
}

void AspdManagers::StopAll()
{
    // A stopped manager (SIGSTOP) goes on, and so stops in order.
    for (auto& [site, manager] : _managers) {
        manager.Signal(SIGTERM);
        manager.Signal(SIGCONT);
    }
    // All managers got their signal above and share this deadline, so ten slow ones take 15 s
    // together and not 15 s each.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWaitMs);
    for (auto& [site, manager] : _managers) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // With no time left the wait is 0, which still checks once whether the manager has ended.
        if (!manager.Wait(static_cast<int>(std::max<long>(left.count(), 0)))) {
            manager.Signal(SIGKILL);
            manager.Wait(kStopWaitMs);
            SayKilled(site);
        }
        Say("QelAspd " + site + " ended: " + ChildProcess::Describe(manager.Status().value_or(0)));
    }
    _managers.clear();
    _due.clear();
}

}  // namespace Qels
