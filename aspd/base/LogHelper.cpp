/*
 * Sends log lines to the log daemon through one process-wide state that the first call builds,
 * with standard output as the way out for system-log lines. While the available flag is clear, one
 * caller per kRecheckMs is let through, and its real record serves as the test of whether the
 * daemon is back.
 */
#include "aspd/base/LogHelper.h"

#include "aspd/base/SystemLogSender.h"
#include "common/QelMessageSender.h"
#include "common/UniqueFd.h"
#include "common/UnixSocketApis.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace QelAspd {

namespace {

constexpr long kProbeSendTimeoutMs = 1000;

// HoldSystemLog sets it for all threads; site-log records are not affected by it.
std::atomic<bool> g_held{false};

long NowMs()
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
}

struct LogState {
    std::atomic<bool> available{false};
    // When a send (or the first probe) last found no daemon.
    std::atomic<long> lastMissMs{0};
    // Declared before systemLog, which is built on it, so that it is destroyed after it.
    std::unique_ptr<QelCommon::QelMessageSender> sender;
    std::unique_ptr<SystemLogSender> systemLog;
};

// Two zero bytes to the daemon's socket: a daemon that is there takes the
// datagram (and drops it as too short to be a record).
bool ProbeDaemon()
{
    using QelCommon::UnixSocketApis;
    QelCommon::UniqueFd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!probe)
        return false;
    UnixSocketApis::SetSendTimeout(probe.Get(), kProbeSendTimeoutMs);
    const auto address = UnixSocketApis::CreateSockaddr_un(QelCommon::QelMessageSender::kDaemonAddress);
    const char zeros[2] = {0, 0};
    const ssize_t sent = ::sendto(probe.Get(), zeros, sizeof zeros, MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(address.data()),
                                  static_cast<socklen_t>(address.size()));
    return sent >= 0;
}

// Built by whichever log call comes first. An exception leaving call_once would make the next call
// run it again, so it is caught inside: a failed start is final and leaves null senders, which the
// callers test for.
LogState& State()
{
    static LogState state;
    static std::once_flag once;
    std::call_once(once, [] {
        try {
            struct stat st {};
            const std::string name(QelCommon::QelMessageSender::kDaemonAddress);
            // A file at the daemon's address is enough to begin with, as the first send shows
            // whether anyone reads there; the probe runs only when stat finds nothing.
            state.available = ::stat(name.c_str(), &st) == 0 || ProbeDaemon();
            // Also starts the recheck interval, so after a failed probe the next try is a full
            // interval away.
            state.lastMissMs = NowMs();
            state.sender = std::make_unique<QelCommon::QelMessageSender>();
            state.systemLog =
                std::make_unique<SystemLogSender>(*state.sender, "QelAspd process " + std::to_string(::getpid()));
        } catch (...) {
            state.available = false;
        }
    });
    return state;
}

// Whether this record goes to the daemon: always while it is there, else
// for one caller a second, who finds out whether it is back.
bool MayTryDaemon(LogState& s)
{
    if (!s.sender)
        return false;
    if (s.available.load(std::memory_order_relaxed))
        return true;
    long last = s.lastMissMs.load(std::memory_order_relaxed);
    const long now = NowMs();
    // The exchange picks one winner: if two callers read 5000 at time 6000, the first stores 6000
    // and tries the daemon, while the second finds the value changed and is turned away.
    return now - last >= LogHelper::kRecheckMs && s.lastMissMs.compare_exchange_strong(last, now);
}

void WriteStdout(std::string_view log) noexcept
{
    static std::mutex lock;
    // Stays empty if the local time cannot be had; the line is written all the same.
    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local))
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::lock_guard guard(lock);
    // A string_view need not end in a zero byte, so its length is passed along.
    std::fprintf(stdout, "%s %.*s\n", stamp, static_cast<int>(log.size()), log.data());
    std::fflush(stdout);
}

}  // namespace

// Reads the flag without starting a recheck: after a miss it stays false until a log write has
// reached the daemon.
bool LogHelper::DaemonAvailable() noexcept
{
    try {
        const LogState& s = State();
        return s.available.load(std::memory_order_relaxed) && s.sender;
    } catch (...) {
        return false;
    }
}

void LogHelper::HoldSystemLog(bool hold) noexcept { g_held.store(hold); }

void LogHelper::WriteSystemLog(std::string_view log) noexcept
{
    using Result = QelCommon::QelMessageSender::SendResult;
    if (log.empty() || g_held.load())
        return;
    try {
        LogState& s = State();
        if (MayTryDaemon(s) && s.systemLog) {
            // A busy daemon is waited for a little; a line it still does
            // not take is counted, not written elsewhere.
            const Result result = s.systemLog->Write(log);
            if (result != Result::NoDaemon) {
                s.available.store(true, std::memory_order_relaxed);
                return;
            }
            // Puts the next try a full interval after this miss; the line itself still goes to
            // standard output below.
            s.lastMissMs.store(NowMs(), std::memory_order_relaxed);
            s.available.store(false, std::memory_order_relaxed);
        }
        WriteStdout(log);
    } catch (...) {
    }
}

bool LogHelper::SendUnsentCount() noexcept
{
    try {
        LogState& s = State();
        // With no sender there can be no count to tell, which is reported as done.
        return !s.systemLog || s.systemLog->SendUnsentCount();
    } catch (...) {
        return false;
    }
}

void LogHelper::WriteSiteLog(std::string_view sitename, std::string_view log) noexcept
{
    try {
        LogState& s = State();
        if (MayTryDaemon(s)) {
            // Capped before the cast, since a text of 65536 bytes would otherwise wrap to size 0.
            const auto size = static_cast<uint16_t>(std::min<std::size_t>(log.size(), 65535));
            // A failed site-log send leaves the flag as it was; only a system-log send that finds
            // no daemon clears it.
            if (s.sender->WriteSiteLog(sitename, log, size))
                s.available.store(true, std::memory_order_relaxed);
        }
    } catch (...) {
    }
}

}  // namespace QelAspd
