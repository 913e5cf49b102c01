/*
 * Starts the network engine, reads the main configuration and serves the launcher's control
 * channel. Initial must run before sites are loaded, since it brings the engine up and sets the
 * directory they are read from. OnParentNotify then takes one frame per call: ReadNotify fetches
 * the header and the body, and the command selects a site action, a port entry, a ping reply or
 * the exit signal. A channel that breaks in mid-frame also raises the exit signal, because the
 * next frame's start could no longer be found.
 */
#include "httpd/server/HttpdMain.h"

#include "common/ConfigHandler.h"
#include "common/LibSslHelper.h"
#include "common/Libc.h"
#include "common/MainConfigKeys.h"
#include "common/QelFuncs.h"
#include "common/SiteConfig.h"
#include "httpd/base/HttpdText.h"
#include "httpd/base/TimeHelper.h"
#include "httpd/intake/HttpdAcceptor.h"
#include "httpd/intake/RequestPreprocessor.h"
#include "httpd/logging/Log.h"
#include "httpd/server/ConsoleReport.h"
#include "httpd/server/ControlFrame.h"
#include "httpd/server/SvrMain.h"
#include "httpd/sites/AppHostPortTable.h"
#include "httpd/sites/SiteHostManager.h"
#include "net/EngineBindStatic.h"
#include "net/EventLoops.h"
#include "net/NetCore.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

namespace QelHttpd {

using QelCommon::Libc;
namespace CF = ControlFrame;

namespace {

// A function-local static is built on first use, so it does not depend on the initialisation order
// of other files.
std::string& SiteConfigDirValue()
{
    static std::string dir;
    return dir;
}

void RunStaticInitialisation()
{
    if (!QelNetEngine::BindStatic())
        throw std::runtime_error("QelHttpd.HttpdMain: the native engine could not be bound");
    // The log sink is installed before Start, so that what the engine reports while starting
    // reaches the system log.
    QelNetEngine::NetCore::SetLogOutputFunction([](const std::string& text) { Log::WriteSysLog(text); });
    // Several event loops, each running its connections' requests itself.
    QelNetEngine::EventLoops::Configure(QelNetEngine::EventLoops::DefaultCount());
    // Needs the count set by Configure just above, so the two calls must keep this order.
    QelCommon::LibSslHelper::UseLoopContexts(QelNetEngine::EventLoops::ConfiguredCount());
    QelNetEngine::NetCore::Start();
}

}  // namespace

void HttpdMain::EnsureStarted()
{
    // A failed start is kept and raised again: the engine is never half up.
    static std::once_flag once;
    // The exception is caught inside the lambda because call_once would otherwise leave the flag
    // unset and run the start again on the next call. Kept here, it is raised for every later
    // caller too.
    static std::exception_ptr failure;
    std::call_once(once, [] {
        try {
            RunStaticInitialisation();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure)
        std::rethrow_exception(failure);
}

const std::string& HttpdMain::SiteConfigDir() noexcept { return SiteConfigDirValue(); }

HttpdMain::MainConfig HttpdMain::ReadMainConfig(std::string_view root)
{
    std::string confPath(root);
    // An empty root gets no slash, so the path stays the relative "qel.conf" and does not become
    // "/qel.conf".
    if (!confPath.empty() && confPath.back() != '/')
        confPath += '/';
    confPath += "qel.conf";
    const auto kv = QelCommon::ConfigHandler::ParseConfig(std::string_view(confPath));

    MainConfig config;
    config.SiteConfigDir = QelCommon::SiteConfig::SiteConfigDir(kv, std::string(root));
    if (config.SiteConfigDir.empty())
        throw std::runtime_error("Site configuration file error: " + confPath + " has no SiteConfigDir");
    // The file is read a second time, as entries, because the warnings need line numbers.
    for (const auto& entry : QelCommon::ConfigHandler::ReadEntries(confPath))
        if (!QelCommon::MainConfigKeys::IsKnown(entry.Key))
            config.Warnings.push_back("* Warning: " + confPath + ", line " + std::to_string(entry.Line) + ": the key '" +
                                      entry.Key + "' is read by no Qel program; it is ignored.");

    const std::string limit = QelCommon::ConfigHandler::ParseConfig(kv, {"LimitConnPerIp", "MaxConnPerIp"});
    // Text that is not a number leaves the default 0, no limit. Numbers are forced into range:
    // 5000 becomes 2000 and -3 becomes 0.
    if (const auto v = HttpdText::TryParseInt32(limit))
        config.MaxConnPerIp = std::clamp<int32_t>(*v, 0, 2000);
    return config;
}

void HttpdMain::Initial()
{
    EnsureStarted();
    const auto root = QelCommon::QelFuncs::GetQelRootPath();
    const MainConfig config = ReadMainConfig(root ? std::string_view(*root) : std::string_view());
    SiteConfigDirValue() = config.SiteConfigDir;
    for (const std::string& warning : config.Warnings) {
        Log::WriteSysLog(warning);
        ConsoleReport::Warning(warning);
    }
    s_maxConnPerIp.store(config.MaxConnPerIp, std::memory_order_relaxed);
    HttpdAcceptor::MaxConnPerIp.store(config.MaxConnPerIp);
    // A rewritten path is made safe by the same rule as a requested one.
    SiteHostManager::SetSafePathCheck(&RequestPreprocessor::TryGetSafePath);
}

// Collects partial reads until the buffer is full. An empty buffer succeeds without touching the
// descriptor, which is what a frame without a body relies on.
bool HttpdMain::ReadNotify(int fd, std::span<uint8_t> buffer)
{
    constexpr int kMaxEmptyTries = 600;
    std::size_t done = 0;
    int failures = 0;
    while (done < buffer.size()) {
        const ssize_t n = Libc::Read(fd, buffer.data() + done, buffer.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            // Any progress resets the count, so only an unbroken run of empty tries gives up: the
            // 601st fails, after at least 600 ms of sleep.
            failures = 0;
            continue;
        }
        if (n == 0)
            return false;
        const int err = Libc::LastErrno();
        if (err != 0 && err != EINTR && err != EAGAIN && err != 64)
            return false;
        if (++failures > kMaxEmptyTries)
            return false;
        Libc::USleep(1000);
    }
    return true;
}

void HttpdMain::OnParentNotify(int fd)
{
    if (IsStopping || !IsRunning)
        return;
    std::array<uint8_t, CF::kHeaderSize> head{};
    if (!ReadNotify(fd, head)) {
        SvrMain::SetExitSignal();
        return;
    }
    const CF::Header header = CF::ParseHeader(head);
    if (!header.Valid) {
        // Drop what may follow the bad header, in one read; on a
        // non-blocking descriptor that read never waits for the next frame.
        std::array<uint8_t, CF::kDropRead> drop;
        const ssize_t n = Libc::Read(fd, drop.data(), drop.size());
        // End of stream or a real error ends the server; an interrupted or empty read only drops
        // this frame.
        if (n == 0 || (n < 0 && Libc::LastErrno() != EINTR && Libc::LastErrno() != EAGAIN))
            SvrMain::SetExitSignal();
        return;
    }
    // The whole body is read before the command is looked at, even for an unknown one, so that the
    // next call starts at a header. ParseHeader has capped the length, so this allocates at most
    // 31996 bytes.
    std::vector<uint8_t> body(static_cast<std::size_t>(header.BodyLength()));
    if (!ReadNotify(fd, body)) {
        SvrMain::SetExitSignal();
        return;
    }
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    switch (header.Command) {
    case CF::StopSite:
        if (CF::IsPlainSiteName(text))
            StopApplication(std::string(text));
        break;
    case CF::RestartSite:
        if (CF::IsPlainSiteName(text)) {
            // A site that fails to load is reported and goes no further, so the control loop and
            // the other sites carry on.
            try {
                RestartApplication(std::string(text));
            } catch (const std::exception& e) {
                Log::WriteSysLog("* Error: QelHttpd.HttpdMain: Load or reload site " + std::string(text) +
                                 " failed: " + e.what());
                ConsoleReport::SiteFailed(text, e.what());
            }
        }
        break;
    case CF::AppHostPort:
        AddNewAppHostPort(body);
        break;
    case CF::Ping:
        EchoPing(fd);
        break;
    case CF::Quit:
        SvrMain::SetExitSignal();
        break;
    default:
        break;
    }
}

void HttpdMain::EchoPing(int fd)
{
    ProcInfo::InfoUpdate();
    const auto reply = CF::BuildPingReply(ProcInfo::MemoryMiB(), ProcInfo::CpuSeconds());
    // A short write counts as a failure too: the launcher would be left with half a reply and lose
    // its place in the stream.
    if (Libc::Write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
        SvrMain::SetExitSignal();
}

void HttpdMain::AddNewAppHostPort(std::span<const uint8_t> body)
{
    // Also keeps the subtraction of 2 below from wrapping around. A body of exactly two bytes has
    // an empty name and is ignored further down.
    if (body.size() < 2)
        return;
    // Low byte first: 0x90 0x1F gives 0x1F90, port 8080.
    const auto port = static_cast<uint16_t>(body[0] | (body[1] << 8));
    const std::string_view name(reinterpret_cast<const char*>(body.data()) + 2, body.size() - 2);
    if (port != 0 && !name.empty())
        AppHostPortTable::Shared().TryAdd(name, port);
}

void HttpdMain::ProcInfo::InfoUpdate()
{
    const int64_t seconds = TimeHelper::MonoMsec() / 1000;
    // The s_measured flag forces the first measurement: with the last refresh still 0, a clock
    // reading under 60 seconds would otherwise skip it.
    if (s_measured.load() && seconds - s_lastRefreshSec.load() < 60)
        return;
    // Stored before measuring, so a failed attempt also waits a minute before the next one.
    s_lastRefreshSec.store(seconds);
    s_measured.store(true);
    try {
        const int pid = Libc::GetPid();
        const long memory = QelCommon::QelFuncs::GetUsedMemory(pid);
        const long ticks = QelCommon::QelFuncs::GetUsedTimes(pid);
        const long ticksPerSec = ::sysconf(_SC_CLK_TCK);
        if (memory < 0 || ticks < 0 || ticksPerSec <= 0)
            return;  // keep the old figures
        // Capped before narrowing to 32 bits. 314572800 bytes give 300 MiB; below, 1234 ticks at
        // 100 per second give 12 seconds.
        s_memoryMiB.store(static_cast<int32_t>(std::min<long>(memory / (1024 * 1024), INT32_MAX)));
        s_cpuSeconds.store(static_cast<int32_t>(std::min<long>(ticks / ticksPerSec, INT32_MAX)));
    } catch (const std::exception&) {
        // The process files could not be read: the old figures stay.
    }
}

}  // namespace QelHttpd
