#include "aspd/base/LogHelper.h"

#include "common/QelMessageSender.h"
#include "common/UniqueFd.h"
#include "common/UnixSocketApis.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>

namespace QelAspd {

namespace {

constexpr long kProbeSendTimeoutMs = 1000;

std::atomic<bool> g_held{false};

struct LogState {
    bool available = false;
    std::unique_ptr<QelCommon::QelMessageSender> sender;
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

LogState& State()
{
    static LogState state = [] {
        LogState s;
        try {
            struct stat st {};
            const std::string name(QelCommon::QelMessageSender::kDaemonAddress);
            s.available = ::stat(name.c_str(), &st) == 0 || ProbeDaemon();
            s.sender = std::make_unique<QelCommon::QelMessageSender>();
        } catch (...) {
            s.available = false;
        }
        return s;
    }();
    return state;
}

void WriteStdout(std::string_view log) noexcept
{
    static std::mutex lock;
    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local))
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::lock_guard guard(lock);
    std::fprintf(stdout, "%s %.*s\n", stamp, static_cast<int>(log.size()), log.data());
    std::fflush(stdout);
}

}  // namespace

bool LogHelper::DaemonAvailable() noexcept
{
    try {
        const LogState& s = State();
        return s.available && s.sender;
    } catch (...) {
        return false;
    }
}

void LogHelper::HoldSystemLog(bool hold) noexcept { g_held.store(hold); }

void LogHelper::WriteSystemLog(std::string_view log) noexcept
{
    if (g_held.load())
        return;
    try {
        if (DaemonAvailable())
            State().sender->WriteSystemLog(log);
        else
            WriteStdout(log);
    } catch (...) {
    }
}

void LogHelper::WriteSiteLog(std::string_view sitename, std::string_view log) noexcept
{
    try {
        if (DaemonAvailable()) {
            const auto size = static_cast<uint16_t>(std::min<std::size_t>(log.size(), 65535));
            State().sender->WriteSiteLog(sitename, log, size);
        }
    } catch (...) {
    }
}

}  // namespace QelAspd
