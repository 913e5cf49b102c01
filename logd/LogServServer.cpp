/*
 * Receives log datagrams on one thread and passes each to the system log or to its site's writer.
 * WorkerFunction loops over ReceiveOne, HandleDatagram and SweepIdle; HandleDatagram checks the
 * sender's uid before it parses anything, and an unknown uid or site name may cause a new listing
 * of the site folder. The writer table and the sender set have no lock: they are filled in the
 * constructor and then changed on the receive thread. Stop joins that thread before it touches the
 * writers.
 */
#include "logd/LogServServer.h"

#include "common/ConfigHandler.h"
#include "common/Libc.h"
#include "common/QelFuncs.h"
#include "common/SiteConfig.h"
#include "common/TextEncoding.h"
#include "common/UnhandledException.h"
#include "common/UnixSocketApis.h"
#include "logd/LogFileIo.h"
#include "logd/SiteName.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace QelLogServer {

namespace fs = std::filesystem;
using QelCommon::ConfigHandler;
using QelCommon::Libc;
using QelCommon::UnixSocketApis;

namespace {

// Stop takes in what senders had already handed to the socket, at most
// this many datagrams (the shut-down socket accepts no new ones).
constexpr int kMaxDrainedAtStop = 100000;
// The receive thread's nice increment; without the right to raise its
// priority it stays at normal.
constexpr int kReceivePriority = -10;

}  // namespace

LogServSettings LogServSettings::FromConfig(const std::string& root, std::string_view siteLogDir,
                                            std::string_view siteConfigDir)
{
    LogServSettings settings;
    settings.logDirPath =
        QelCommon::SiteConfig::ResolveDirectory(siteLogDir.empty() ? std::string_view("logs/") : siteLogDir, root);
    settings.siteConfigDir = QelCommon::SiteConfig::ResolveDirectory(siteConfigDir, root);
    return settings;
}

LogServSettings LogServSettings::FromInstallation()
{
    auto root = QelCommon::QelFuncs::GetQelRootPath();
    if (!root)
        throw std::runtime_error("Can't find the installation root");
    const auto kv = ConfigHandler::ParseConfig(*root + "qel.conf");
    return FromConfig(*root, ConfigHandler::ParseConfig(kv, "sitelogdir"),
                      ConfigHandler::ParseConfig(kv, "SiteConfigDir"));
}

LogServServer& LogServServer::Create()
{
    static std::once_flag once;
    static std::unique_ptr<LogServServer> instance;
    // If the constructor or the configuration throws, the flag stays unset and a later call tries
    // again.
    std::call_once(once, [] {
        // A file of the socket's name left in the working directory would
        // make application workers believe the daemon is there.
        if (::access("@qellog_socket", F_OK) == 0)
            ::unlink("@qellog_socket");
        instance = std::make_unique<LogServServer>(LogServSettings::FromInstallation());
    });
    return *instance;
}

// The members are initialized in the order of their declaration, so _settings is filled before the
// log path and the system log writer are built from it.
LogServServer::LogServServer(LogServSettings settings)
    : _settings(std::move(settings)),
      _qelLogDirPath(_settings.logDirPath),
      _qelSystemLogWriter(_qelLogDirPath + "sys.log", _settings.clock)
{
    _files.SetMaxOpen(FileBudget::SiteFilesFor(FileBudget::RaiseDescriptorLimit()));
    _qelSystemLogWriter.SetFileBudget(&_files);
    // A missing log directory is only reported and does not keep the daemon from starting.
    if (!LogFileIo::EnsureDirectory(_qelLogDirPath))
        LogFileIo::ReportError("cannot create log directory", _qelLogDirPath, errno);
    // The start's listing does not count against the rate: a site loaded
    // just after the start finds its writer with its first record.
    if (!_settings.siteConfigDir.empty())
        CreateSiteWriter(_settings.siteConfigDir);
}

LogServServer::~LogServServer() { Stop(); }

void LogServServer::CreateSiteWriter(const std::string& siteCfgPath)
{
    ++_listings;
    for (const auto& entry : fs::directory_iterator(siteCfgPath)) {
        const std::string name = entry.path().filename().string();
        std::error_code ec;
        // Names that already have a writer are skipped, so a repeated listing only adds. A writer
        // stays in the table even when its site file is gone.
        if (!IsLoadableSiteName(name) || _qelSiteWriters.contains(name) || !entry.is_regular_file(ec))
            continue;
        const std::string logPath = _qelLogDirPath + name;
        auto writer =
            std::make_unique<SiteLogWriter>(logPath, _settings.clock, SiteLogWriter::kRotateAbove, &_archiver);
        writer->Share(&_files, &_qelSystemLogWriter, name);
        _qelSiteWriters.emplace(name, std::move(writer));
        _archiver.AddLeftovers(logPath);
        _senders.AllowSiteUser(entry.path().string());
    }
}

bool LogServServer::ListSitesIfDue()
{
    if (_settings.siteConfigDir.empty())
        return false;
    const int64_t now = _settings.clock.monotonicSeconds();
    if (_lastListing && now - *_lastListing < kListingSeconds)
        return false;
    // Set before the listing, so a failed one uses up its second too. After a listing at 100, a
    // call at 100 is refused and one at 101 lists again.
    _lastListing = now;
    try {
        CreateSiteWriter(_settings.siteConfigDir);
    } catch (const std::exception& e) {
        // The folder may be replaced meanwhile; the next listing tries again.
        std::fprintf(stderr, "QelLogd: cannot list the site folder: %s\n", e.what());
        std::fflush(stderr);
    }
    return true;
}

// The map's transparent comparison finds a string_view without building a string. Entries are
// never erased, so the pointer stays valid as long as the server.
SiteLogWriter* LogServServer::FindWriter(std::string_view siteName) const
{
    auto it = _qelSiteWriters.find(siteName);
    return it == _qelSiteWriters.end() ? nullptr : it->second.get();
}

LogServServer& LogServServer::Start()
{
    // A second call while the thread exists does nothing. If binding the socket throws, no thread
    // exists yet and Start may be called again.
    if (_workThread.joinable())
        return *this;
    _mainSocketHandle.Reset(UnixSocketApis::CreateAndBindLocalDgramSocket(_settings.socketName));
    const int on = 1;
    // Needed for the kernel to attach the sender's uid to each datagram; HandleDatagram drops
    // datagrams that come without one.
    if (Libc::setsockopt(_mainSocketHandle.Get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
        throw std::runtime_error("Can't ask for sender credentials on the log socket");
    // Without a time-out a quiet socket would block the loop, and SweepIdle would not run until
    // the next datagram.
    UnixSocketApis::SetRecvTimeout(_mainSocketHandle.Get(), _settings.receiveTimeoutMs);
    _lastSweep = _settings.clock.monotonicSeconds();
    _exit = false;
    _workerEnded = false;
    _workThread = std::thread([this] {
        // Priority above normal (on Linux a thread's own): the senders'
        // queue in front of this thread holds only a few datagrams.
        Libc::Nice(kReceivePriority);
        QelCommon::UnhandledException::Guard([this] { WorkerFunction(); });
        // Set before the callback, so a main thread woken by it already sees IsRunning return
        // false.
        _workerEnded = true;
        if (_onWorkerEnded)
            _onWorkerEnded();
    });
    return *this;
}

bool LogServServer::IsRunning() const noexcept
{
    return _workThread.joinable() && !_workerEnded && !_exit;
}

void LogServServer::Stop()
{
    _exit = true;
    // The shut-down socket wakes the blocked receive and refuses new
    // datagrams; it is closed only after the thread is done with it.
    if (_mainSocketHandle)
        Libc::shutdown(_mainSocketHandle.Get(), QelCommon::SocketShutdown::Both);
    // The thread drains the socket's queue before it ends, so the writers may be disposed of and
    // the unknown records counted only after the join.
    if (_workThread.joinable())
        _workThread.join();
    _mainSocketHandle.Reset();
    for (auto& [name, writer] : _qelSiteWriters)
        writer->Dispose();
    ReportUnknown(true);
    // Comes last because writers hand their rotated logs to the archiver.
    _archiver.Finish();
}

ssize_t LogServServer::ReceiveOne(std::span<uint8_t> buffer, int flags, std::optional<uid_t>& sender)
{
    // Cleared first, so that a datagram without credentials cannot pass under the uid of the one
    // before it.
    sender.reset();
    ::iovec iov{buffer.data(), buffer.size()};
    alignas(::cmsghdr) char control[CMSG_SPACE(sizeof(::ucred))];
    ::sockaddr_un from{};
    ::msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;

    ssize_t n;
    // A signal restarts the receive, except once _exit is set, when the caller should get control
    // back.
    do {
        n = Libc::recvmsg(_mainSocketHandle.Get(), &msg, flags);
    } while (n < 0 && Libc::LastErrno() == EINTR && !_exit);
    if (n < 0)
        return -1;
    for (::cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(::ucred))) {
            ::ucred cred{};
            // Copied out because CMSG_DATA is not guaranteed to be aligned for a ucred.
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            sender = cred.uid;
        }
    }
    // A datagram always carries its sender; nothing at all is the end of a
    // shut-down socket.
    if (n == 0 && msg.msg_controllen == 0)
        return -2;
    return n;
}

void LogServServer::WorkerFunction()
{
    // Holds the largest datagram, 4 + 255 + 65535 = 65794 bytes. It is reused for each receive, so
    // a record's views are good only until HandleDatagram returns.
    std::vector<uint8_t> buffer(LogDatagram::kMaxDatagram);
    std::optional<uid_t> sender;
    while (!_exit) {
        const ssize_t n = ReceiveOne(buffer, 0, sender);
        if (n >= 0)
            HandleDatagram(std::span(buffer.data(), static_cast<std::size_t>(n)), sender);
        SweepIdle();
    }
    // Takes in what was queued before the shutdown. MSG_DONTWAIT keeps an empty queue from
    // blocking, and both negative results end the loop.
    for (int i = 0; i < kMaxDrainedAtStop; ++i) {
        const ssize_t n = ReceiveOne(buffer, MSG_DONTWAIT, sender);
        if (n < 0)
            break;
        HandleDatagram(std::span(buffer.data(), static_cast<std::size_t>(n)), sender);
    }
}

// Runs after every receive, so the time check keeps busy traffic from walking all writers for each
// datagram.
void LogServServer::SweepIdle()
{
    const int64_t now = _settings.clock.monotonicSeconds();
    if (now - _lastSweep < kSweepSeconds)
        return;
    _lastSweep = now;
    for (auto& [name, writer] : _qelSiteWriters)
        writer->WriteOutIfIdle();
    ReportUnknown(false);
}

void LogServServer::ReportUnknown(bool stopping)
{
    const uint64_t count = _unknownDropped;
    if (count == 0)
        return;
    const int64_t now = _settings.clock.monotonicSeconds();
    // The first report has no earlier one to wait for, and a stopping server reports at once
    // because there is no later sweep.
    if (!stopping && _lastUnknownReport && now - *_lastUnknownReport < kUnknownReportSeconds)
        return;
    // The names are left out: a sender chooses them.
    if (_qelSystemLogWriter.WriteReport("QelLogd: dropped " + std::to_string(count) +
                                        " records for sites that have no site file")) {
        // Subtracts what was reported instead of clearing: if 5 were reported and 2 came in
        // meanwhile, 2 remain. After a failed write the count and the time stay as they were, so
        // the next sweep tries again.
        _unknownDropped -= count;
        _lastUnknownReport = now;
    }
}

void LogServServer::HandleDatagram(std::span<const uint8_t> datagram, std::optional<uid_t> sender)
{
    if (!sender)
        return;
    // An account not accepted yet may be the user of a site added since
    // the last listing.
    if (!_senders.Allows(*sender) && !(ListSitesIfDue() && _senders.Allows(*sender)))
        return;
    const auto record = LogDatagram::Parse(datagram);
    if (!record)
        return;
    if (record->kind == LogRecord::Kind::System)
        WriteSystemLog(record->payload);
    else
        WriteSiteLog(record->siteName, datagram, record->payloadIndex, record->payload.size());
}

void LogServServer::WriteSiteLog(std::string_view siteName, std::span<const uint8_t> datagram,
                                 std::size_t payloadIndex, std::size_t payloadLength)
{
    SiteLogWriter* writer = FindWriter(siteName);
    // The name check spares a listing for names that could not get a writer anyway. ListSitesIfDue
    // also returns true after a failed listing, so the second search may still find nothing.
    if (!writer && IsLoadableSiteName(siteName) && ListSitesIfDue())
        writer = FindWriter(siteName);
    if (writer) {
        writer->Add(datagram, payloadIndex, payloadLength, false);
        return;
    }
    // Counts records, not datagrams: a payload of "a\nb\n" adds 2.
    _unknownDropped += LogFileIo::CountRecords(datagram.subspan(payloadIndex, payloadLength));
}

void LogServServer::WriteSystemLog(std::span<const uint8_t> data)
{
    _qelSystemLogWriter.Write(QelCommon::TextCodec::Decode(data, QelCommon::TextEncoding::Utf8));
}

void LogServServer::WriteSystemLog(std::string_view s) { _qelSystemLogWriter.Write(s); }

}  // namespace QelLogServer
