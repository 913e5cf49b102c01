// The launcher's QelAspd managers: one per site whose requests QelHttpd
// relays to an application worker (a site with a root directory and no
// application host). Each is started from the installation root with the
// site's name and its socket "/dev/shm/qel/<site>.sock" in its environment.
#pragma once

#include "httpd/sites/AppHostPortTable.h"
#include "tools/qels/ChildProcess.h"
#include "tools/qels/RestartBackoff.h"

#include <map>
#include <sys/types.h>
#include <utility>
#include <string>
#include <string_view>

namespace Qels {

class AspdManagers {
public:
    static constexpr const char* kSocketDir = "/dev/shm/qel/";
    // Longer than a manager's own wait for its workers' drain at its stop.
    static constexpr int kStopWaitMs = 15000;
    // How long start-up waits for the managers to listen.
    static constexpr int kStartWaitMs = 10000;

    explicit AspdManagers(std::string root);
    ~AspdManagers();
    AspdManagers(const AspdManagers&) = delete;
    AspdManagers& operator=(const AspdManagers&) = delete;

    // A manager for every such site of the site directory.
    void StartAll();
    // Waits until every manager StartAll started listens on a socket file
    // of its own or has ended. When one ended because a running manager
    // (another installation's) holds its socket, the reason to stop
    // everything; else empty.
    std::string WaitStarted();
    // "load"/"reload": a running manager of the site reads its site file
    // again and replaces its workers in turn; one is started when none
    // runs; it stops when the site no longer has one. "stop": it stops.
    void Reload(std::string_view site);
    void Stop(std::string_view site);
    // "port": the site now has an application host.
    void RecordAppHostPort(std::string_view site, uint16_t port);
    // Reaps managers that ended by themselves and starts them again, at
    // once or, while one keeps ending, after its back-off.
    void Poll();
    // SIGTERM to every manager, then a bounded wait (SIGKILL after it).
    void StopAll();

    // Whether the site's file gives it an application worker.
    bool UsesAspd(const std::string& site);

private:
    std::string SiteDirectory() const;
    // False (said on the console) when the manager could not be started.
    bool StartOne(const std::string& site);
    void StartDue();

    std::string _root;
    QelHttpd::AppHostPortTable _appHostPorts;
    std::map<std::string, ChildProcess, std::less<>> _managers;
    // The socket file each manager found at its start (0:0 for none), until
    // it has put its own there.
    std::map<std::string, std::pair<dev_t, ino_t>, std::less<>> _starting;
    std::map<std::string, RestartBackoff, std::less<>> _backoff;
    // Managers that ended by themselves and when each starts again.
    std::map<std::string, RestartBackoff::Clock::time_point, std::less<>> _due;
};

}  // namespace Qels
