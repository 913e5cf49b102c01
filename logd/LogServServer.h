// The log daemon's server: the datagram socket "@qellog_socket", the receive
// thread, one writer per site of the site-configuration directory and the
// system log writer.
//
// A site added while the daemon runs gets its writer from a new listing of
// the folder, made on the receive thread when a record names a site (or a
// sender's account) not known yet, at most once a second; records for
// unknown names in between are dropped and counted, and the count goes to
// the system log at most once a minute.
#pragma once

#include "common/UniqueFd.h"
#include "logd/FileBudget.h"
#include "logd/LogArchiver.h"
#include "logd/LogClock.h"
#include "logd/LogDatagram.h"
#include "logd/SenderPolicy.h"
#include "logd/SiteLogWriter.h"
#include "logd/SysLogWriter.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>

namespace QelLogServer {

struct LogServSettings {
    // Absolute, ending with '/'.
    std::string logDirPath;
    // Absolute; empty when the configuration names none.
    std::string siteConfigDir;
    std::string socketName = "@qellog_socket";
    // The receive thread wakes at least this often to write out idle buffers.
    int64_t receiveTimeoutMs = 5000;
    LogClock clock = LogClock::System();

    // From "qel.conf" of the installation root ("sitelogdir",
    // "SiteConfigDir"); a missing file throws.
    static LogServSettings FromInstallation();
    // The same from a parsed configuration and a root ending with '/'.
    static LogServSettings FromConfig(const std::string& root, std::string_view siteLogDir,
                                      std::string_view siteConfigDir);
};

class LogServServer {
public:
    static constexpr int64_t kSweepSeconds = 5;
    static constexpr int64_t kListingSeconds = 1;
    static constexpr int64_t kUnknownReportSeconds = 60;

    // The one instance of the process, made from the installation's
    // configuration at the first call.
    static LogServServer& Create();

    explicit LogServServer(LogServSettings settings);
    ~LogServServer();
    LogServServer(const LogServServer&) = delete;
    LogServServer& operator=(const LogServServer&) = delete;

    // Binds the socket (throws when it cannot) and starts the receive thread.
    LogServServer& Start();
    // Stops receiving, writes out every buffer, closes every file and
    // finishes the archives of rotated logs.
    void Stop();
    bool IsRunning() const noexcept;
    // Called on the receive thread when it ends, for whatever reason.
    void SetOnWorkerEnded(std::function<void()> onEnded) { _onWorkerEnded = std::move(onEnded); }
    // true when the receive thread ended without being asked to.
    bool WorkerFailed() const noexcept { return _workerEnded && !_exit; }

    // One datagram from a sender with uid sender (none: unknown sender).
    void HandleDatagram(std::span<const uint8_t> datagram, std::optional<uid_t> sender);
    void WriteSiteLog(std::string_view siteName, std::span<const uint8_t> datagram, std::size_t payloadIndex,
                      std::size_t payloadLength);
    void WriteSystemLog(std::span<const uint8_t> data);
    void WriteSystemLog(std::string_view s);
    // Makes a writer for every site file of the directory that has none
    // yet, accepts its user as a sender, and archives what an earlier run
    // left set aside for it. A directory that cannot be listed throws.
    void CreateSiteWriter(const std::string& siteCfgPath);
    // Returns once the rotated logs handed over so far are archived.
    void WaitForArchives() { _archiver.WaitIdle(); }

    const std::string& LogDirPath() const noexcept { return _qelLogDirPath; }
    const SenderPolicy& Senders() const noexcept { return _senders; }
    // The writer of a site, or null. The table changes only on the thread
    // that handles datagrams.
    SiteLogWriter* FindWriter(std::string_view siteName) const;
    // Listings of the site folder made since the start (for tests).
    uint64_t Listings() const noexcept { return _listings; }
    // Records for unknown sites not reported yet.
    uint64_t UnknownDropped() const noexcept { return _unknownDropped; }
    FileBudget& Files() noexcept { return _files; }
    // Writes the count of records for unknown sites when one is due.
    void ReportUnknown(bool stopping);

private:
    void WorkerFunction();
    // Bytes received (also 0 for an empty datagram), -1 on time-out or
    // error, or -2 when the socket was shut down and is empty.
    ssize_t ReceiveOne(std::span<uint8_t> buffer, int flags, std::optional<uid_t>& sender);
    void SweepIdle();
    // Lists the site folder again unless it was listed within the last
    // second; true when it did.
    bool ListSitesIfDue();

    LogServSettings _settings;
    std::string _qelLogDirPath;
    // Outlives the writers, which hand their rotated logs to it.
    LogArchiver _archiver;
    // Both outlive the writers, which tell the budget of their files and
    // report their dropped records to the system log.
    FileBudget _files;
    SysLogWriter _qelSystemLogWriter;
    std::map<std::string, std::unique_ptr<SiteLogWriter>, std::less<>> _qelSiteWriters;
    SenderPolicy _senders;
    std::thread _workThread;
    QelCommon::UniqueFd _mainSocketHandle;
    std::atomic<bool> _exit{false};
    std::atomic<bool> _workerEnded{false};
    std::function<void()> _onWorkerEnded;
    int64_t _lastSweep = 0;
    std::optional<int64_t> _lastListing;
    std::atomic<uint64_t> _listings{0};
    std::atomic<uint64_t> _unknownDropped{0};
    std::optional<int64_t> _lastUnknownReport;
};

}  // namespace QelLogServer
