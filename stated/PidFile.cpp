/*
 * Reads and writes the recorded process number and decides from /proc whether it names another
 * running copy of this executable. Replacing an earlier instance chains the steps: read the
 * number, identify that process, compare it with ourselves, stop it, wait for its end and delete
 * the file. Reading and identifying report failure as 0 or an absent value, which leads to no
 * process being signalled. A caller writes its own number after the replacement, since that step
 * deletes the file.
 */
#include "stated/PidFile.h"

#include "common/Libc.h"
#include "common/QelFuncs.h"
#include "common/UniqueFd.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace QelState {

using QelCommon::Libc;
using QelCommon::UniqueFd;

namespace {

constexpr std::size_t kMaxPidFile = 64;
std::atomic<int> g_stopWaitMs{PidFile::kStopWaitMs};
constexpr std::string_view kDeleted = " (deleted)";

std::string_view Trim(std::string_view text)
{
    // isspace is undefined for negative values, hence the cast to unsigned char.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

std::optional<std::string> ExeOf(const std::string& procDir)
{
    auto exe = Libc::ReadLink((procDir + "/exe").c_str());
    if (!exe)
        return std::nullopt;
    // Linux adds this suffix to the link once the running binary has been unlinked, as when an
    // upgrade replaces it. Without the cut, an older copy would no longer match the new one's
    // path.
    if (exe->size() > kDeleted.size() && exe->ends_with(kDeleted))
        exe->resize(exe->size() - kDeleted.size());
    return exe;
}

// The real uid and the state letter from /proc/<pid>/status.
bool ReadStatus(const std::string& procDir, uid_t& uid, char& state)
{
    std::ifstream in(procDir + "/status");
    if (!in)
        return false;
    bool haveUid = false, haveState = false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        // The Uid line lists several ids, the real one first, and the State line begins with its
        // letter, so one extraction is enough for each.
        if (name == "State:")
            haveState = static_cast<bool>(fields >> state);
        else if (name == "Uid:")
            haveUid = static_cast<bool>(fields >> uid);
    }
    return haveUid && haveState;
}

}  // namespace

void PidFile::SetStopWaitMs(int ms) noexcept { g_stopWaitMs = ms; }

int PidFile::Parse(std::string_view text)
{
    text = Trim(text);
    // from_chars accepts a minus but no plus sign. So \" +42\\n\" gives 42 and \"12x\" gives 0
    // because text is left over; \"-5\" gives -5, which ReplaceEarlierInstance turns away with its
    // test for more than 1.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return 0;
    return value;
}

int PidFile::ReadPid(const std::string& path)
{
    UniqueFd fd(Libc::Open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0));
    if (!fd)
        return 0;
    // One byte more than the limit, so that an overlong file shows itself by filling the buffer
    // instead of being cut to a plausible number.
    char buf[kMaxPidFile + 1];
    std::size_t have = 0;
    while (have < sizeof buf) {
        const ssize_t n = Libc::Read(fd.Get(), buf + have, sizeof buf - have);
        if (n < 0 && Libc::LastErrno() == EINTR)
            continue;
        if (n <= 0)
            break;
        have += static_cast<std::size_t>(n);
    }
    // A file longer than any number is not a pid file of ours.
    return have > kMaxPidFile ? 0 : Parse(std::string_view(buf, have));
}

bool PidFile::Write(const std::string& path, int pid)
{
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so a link's
    // target is not truncated.
    UniqueFd fd(Libc::Open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd)
        return false;
    const std::string text = std::to_string(pid);
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = Libc::Write(fd.Get(), text.data() + written, text.size() - written);
        if (n < 0 && Libc::LastErrno() == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += static_cast<std::size_t>(n);
    }
    // Some write errors surface only at close, so its result counts. Release gives up ownership
    // first, which keeps the destructor from closing the descriptor again.
    return Libc::Close(fd.Release()) == 0;
}

std::optional<ProcessIdentity> PidFile::Identify(int pid)
{
    if (pid < 1)
        return std::nullopt;
    const std::string dir = "/proc/" + std::to_string(pid);
    ProcessIdentity id;
    id.pid = pid;
    char state = 0;
    // Z is a zombie and X a dead process: both may still have a /proc entry but no longer run.
    if (!ReadStatus(dir, id.uid, state) || state == 'Z' || state == 'X')
        return std::nullopt;
    auto exe = ExeOf(dir);
    if (!exe)
        return std::nullopt;
    id.exe = std::move(*exe);
    return id;
}

bool PidFile::IsEarlierInstance(const ProcessIdentity& self, const std::optional<ProcessIdentity>& recorded)
{
    // All conditions must hold. Pid 1 and our own pid are ruled out, and an empty path of ours,
    // left when /proc/self/exe could not be read, matches nothing.
    return recorded && recorded->pid > 1 && recorded->pid != self.pid && recorded->uid == self.uid &&
           !self.exe.empty() && recorded->exe == self.exe;
}

bool PidFile::Ended(int pid)
{
    // Signal 0 delivers nothing and only tests for existence. Only ESRCH means gone; EPERM, for
    // one, means the process exists but belongs to someone else.
    const auto gone = [pid] { return Libc::Kill(pid, 0) != 0 && Libc::LastErrno() == ESRCH; };
    if (gone())
        return true;
    uid_t uid = 0;
    char state = 0;
    if (!ReadStatus("/proc/" + std::to_string(pid), uid, state))
        return gone();  // reaped since the first look
    return state == 'Z' || state == 'X';
}

int PidFile::ReplaceEarlierInstance(const std::string& path)
{
    struct stat st {};
    // lstat looks at the entry itself, so even a dangling symbolic link counts as present and is
    // removed below.
    if (::lstat(path.c_str(), &st) != 0)
        return 0;
    const int pid = ReadPid(path);
    int stopped = 0;
    if (pid > 1) {
        ProcessIdentity self;
        self.pid = Libc::GetPid();
        self.uid = ::getuid();
        self.exe = ExeOf("/proc/self").value_or("");
        if (IsEarlierInstance(self, Identify(pid))) {
            // SIGTERM first; SIGKILL only when it has not ended in time.
            QelCommon::QelFuncs::Kill(pid, g_stopWaitMs);
            // It removes its own pid file and socket as it ends: only then
            // may ours be made.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndWaitMs);
            // Polls every 5 ms for at most kEndWaitMs. When the deadline passes first, the code
            // goes on and still returns the pid.
            while (!Ended(pid) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            stopped = pid;
        }
    }
    // Reached for a stale or unreadable number as well, so whatever entry was found at the path is
    // deleted.
    Libc::UnLink(path.c_str());
    return stopped;
}

}  // namespace QelState
