// Processes, users and their resource use.
#include "common/Errno.h"
#include "common/Libc.h"
#include "common/QelFuncs.h"
#include "common/TextFile.h"
#include "common/ThreadPool.h"
#include "common/UniqueFd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <signal.h>

namespace QelCommon::QelFuncs {

namespace {

namespace fs = std::filesystem;

// Finds, measures and ends processes, largely by reading /proc, and changes the user and signal
// mask of the current one. The resource readings fetch a bounded piece of a /proc file, split it
// at blanks and parse the numbers, answering unusable text with 0 or -1. Ending one process is a
// blocking sequence of signals and probes; the version for several runs that sequence on pool
// threads and waits on a shared counter. Time-outs are measured in monotonic ticks.
constexpr int kProbeIntervalMsec = 30;

// The parts are views into s, so the text behind it must outlive them.
std::vector<std::string_view> SplitBlanks(std::string_view s)
{
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n'))
            ++i;
        size_t start = i;
        while (i < s.size() && !(s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n'))
            ++i;
        if (i > start)
            parts.push_back(s.substr(start, i - start));
    }
    return parts;
}

// The whole text must be a number. On false, out may still have been written: "12x" stores 12.
template <class T>
bool ParseNumber(std::string_view s, T& out)
{
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// Reads at most max bytes of a /proc file opened with OpenFileRead.
std::string ReadProcFile(const std::string& path, size_t max)
{
    UniqueFd fd(OpenFileRead(path));
    std::string bytes(max, '\0');
    size_t got = 0;
    while (got < max) {
        ssize_t n = Libc::Read(fd.Get(), bytes.data() + got, max - got);
        if (n < 0 && Libc::LastErrno() == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

long ElapsedSince(long start) noexcept { return NowTimeTicks() - start; }

}  // namespace

bool PidExistsFromProc(int pid)
{
    std::error_code ec;
    return fs::is_directory("/proc/" + std::to_string(pid), ec);
}

// On Linux a process that has ended but was not yet reaped still counts as running, because its
// /proc entry remains.
bool AppIsRunningFromPid(int pid)
{
    if (pid < 1)
        return false;
    if (pid == 1)
        return true;
    if (IsLinux())
        return PidExistsFromProc(pid);
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (Libc::Kill(pid, 0) == 0)
            return true;
        if (Libc::LastErrno() != EINTR)
            return false;
        // A wait under 4 ms only yields, so the 500 attempts bound the number of tries, not a
        // time.
        Sleep(1);
    }
    return false;
}

// SIGTERM and SIGINT ask the process to end; if signal 0 still reaches it at the time-out, SIGKILL
// follows. Pids below 2 are refused, since 0 and negative ones address groups of processes and 1
// is init.
void Kill(int pid, int timeoutMsec)
{
    if (pid < 2)
        return;
    const long timeout = std::clamp(timeoutMsec, 100, 8000);
    Libc::Kill(pid, SigNum::SIGTERM_);
    const long start = NowTimeTicks();

    bool force = false;
    while (Libc::Kill(pid, SigNum::SIGINT_) != 0 && Libc::LastErrno() == EINTR) {
        if (ElapsedSince(start) >= timeout) {
            force = true;
            break;
        }
        Sleep(1);
    }
    while (!force) {
        if (Libc::Kill(pid, 0) != 0 && Libc::LastErrno() != EINTR)
            return;  // gone
        if (ElapsedSince(start) >= timeout)
            break;
        Sleep(kProbeIntervalMsec);
    }
    while (Libc::Kill(pid, SigNum::SIGKILL_) != 0 && Libc::LastErrno() == EINTR)
        Sleep(1);
}

void Kill(std::span<const int> pids, int timeoutMsec)
{
    if (pids.empty())
        return;
    const int timeout = std::max(timeoutMsec, 200);
    // Shared ownership, because the wait at the end may time out while tasks still have to count
    // down.
    auto pending = std::make_shared<std::atomic<int>>(0);
    for (int pid : pids) {
        if (pid <= 1)
            continue;
        // Counted before queueing: a task that finished at once would otherwise take the counter
        // below 0.
        pending->fetch_add(1);
        bool queued = ThreadPool::TryQueue([pending, pid, timeout] {
            // The 30 ms less let a task come to its own SIGKILL a little before the caller stops
            // waiting, such as 170 against 200.
            Kill(pid, timeout - 30);
            pending->fetch_sub(1);
        });
        if (!queued) {
            pending->fetch_sub(1);
            // With no pool thread the caller does the work itself. Kill raises the 1 to its
            // minimum of 100 ms, which keeps the delay per process short.
            Kill(pid, 1);
        }
    }
    const long start = NowTimeTicks();
    while (pending->load() > 0 && ElapsedSince(start) <= timeout)
        Sleep(kProbeIntervalMsec);
}

// The signal mask is inherited by started programs, so signals blocked here would stay blocked in
// them.
void ClearSignalProcSets() noexcept
{
    ::sigset_t set;
    Libc::SigEmptySet(&set);
    Libc::SigProcMask(Libc::SigSetMask(), &set, nullptr);
}

bool ChangeUser(const std::string& newUserName, bool group)
{
    ::passwd* pw = Libc::GetPwAsName(newUserName.c_str());
    if (!pw)
        return false;
    // Copy before the next call may reuse getpwnam's static buffer.
    const std::string name = pw->pw_name;
    const unsigned uid = pw->pw_uid;
    const unsigned gid = pw->pw_gid;
    // Groups and gid come before the uid, because giving up root first would take away the right
    // to change them. If a later step fails, the earlier changes stay in force.
    if (group) {
        if (Libc::InitGroups(name.c_str(), gid) != 0)
            return false;
        if (Libc::SetGID(gid) != 0)
            return false;
    }
    return Libc::SetUID(uid) == 0;
}

// Returns the first regular file found; execute permission is not looked at. Blank PATH entries
// are skipped. An absolute progName replaces the directory when joined, so it is tested as it
// stands.
std::string FindProgram(const std::string& progName)
{
    if (progName.empty())
        return "";
    std::string path = Libc::GetEnv("PATH").value_or("");
    size_t start = 0;
    for (;;) {
        size_t end = path.find_first_of(":;", start);
        std::string_view part = std::string_view(path).substr(start, end == std::string::npos ? end : end - start);
        size_t b = part.find_first_not_of(" \t\r\n");
        if (b != std::string_view::npos) {
            size_t e = part.find_last_not_of(" \t\r\n");
            std::string joined = (fs::path(part.substr(b, e - b + 1)) / progName).string();
            std::error_code ec;
            if (fs::is_regular_file(joined, ec))
                return joined;
        }
        if (end == std::string::npos)
            return "";
        start = end + 1;
    }
}

// The sum is in clock ticks. -1 means there was no usable stat text; 0 is also the answer when the
// numbers do not parse.
long GetUsedTimes(int pid)
{
    if (pid <= 0)
        return -1;
    std::string bytes = ReadProcFile("/proc/" + std::to_string(pid) + "/stat", 2048);
    if (bytes.size() < 10)
        return -1;
    // The command name may hold blanks and ')': the fields start after the
    // last ')'. The first of them is field 3 (the state).
    size_t paren = bytes.rfind(')');
    if (paren == std::string::npos)
        return -1;
    auto fields = SplitBlanks(std::string_view(bytes).substr(paren + 1));
    // Index 0 is field 3, so user time (field 14) is at 11 and system time (field 15) at 12; at
    // least 13 fields are needed.
    constexpr size_t kUser = 14 - 3, kSystem = 15 - 3;
    if (fields.size() <= kSystem)
        return -1;
    long user = 0, system = 0;
    if (!ParseNumber(fields[kUser], user) || !ParseNumber(fields[kSystem], system))
        return 0;
    return user + system;
}

// Returns bytes: a line "VmRSS: 1024 kB" gives 1024 * 1024 = 1048576. A unit other than mb or gb
// counts as kB.
long ParseUsedMemory(std::string_view bytes)
{
    if (bytes.size() <= 20)
        return 0;
    constexpr std::string_view kKey = "VmRSS:";
    const size_t limit = bytes.size() - 20;
    const size_t match = bytes.find(kKey);
    if (match == std::string_view::npos || match >= limit)
        return 0;
    size_t valueStart = match + kKey.size();
    size_t lineEnd = bytes.find_first_of("\r\n", valueStart);
    // The line end must be present, so a number cut off by the read limit is not taken for the
    // whole one.
    if (lineEnd == std::string_view::npos || lineEnd - match < 10)
        return 0;
    auto parts = SplitBlanks(bytes.substr(valueStart, lineEnd - valueStart));
    if (parts.size() != 2)
        return 0;
    long number = 0;
    if (!ParseNumber(parts[0], number))
        number = 0;
    std::string unit(parts[1]);
    for (char& c : unit)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    long factor = unit == "mb" ? (1L << 20) : unit == "gb" ? (1L << 30) : (1L << 10);
    return number * factor;
}

long GetUsedMemory(int pid)
{
    if (pid < 1)
        return -1;
    return ParseUsedMemory(ReadProcFile("/proc/" + std::to_string(pid) + "/status", 4096));
}

std::vector<int> GetPidAsPortBind(int port)
{
    std::vector<int> pids;
    std::error_code ec;
    if (port < 0 || port > 65535 || !fs::exists("/proc/net/tcp", ec))
        return pids;
    char hexPort[8];
    std::snprintf(hexPort, sizeof hexPort, "%04X", static_cast<unsigned>(port));
    const std::string anyKey = std::string("00000000:") + hexPort;
    const std::string loopKey = std::string("0100007F:") + hexPort;

    std::string inode;
    for (const std::string& line : TextFile::SplitLines(TextFile::ReadAllBytes("/proc/net/tcp"))) {
        auto fields = SplitBlanks(line);
        if (fields.size() < 10)
            continue;
        if (fields[3] == "0A" && (fields[1] == anyKey || fields[1] == loopKey)) {
            inode = std::string(fields[9]);
            // Only the first matching listener is followed; its inode then leads to the processes,
            // of which several may hold the same socket after a fork.
            break;
        }
    }
    if (inode.empty())
        return pids;
    const std::string link = "socket:[" + inode + "]";

    // Processes come and go while we look: errors end a listing quietly.
    for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
        int pid = 0;
        if (!ParseNumber(proc->path().filename().string(), pid) || pid <= 9)
            continue;
        // A separate error code, so a process whose fd directory cannot be read is skipped without
        // ending the outer listing.
        std::error_code fdEc;
        for (fs::directory_iterator fd(proc->path() / "fd", fdEc); !fdEc && fd != end; fd.increment(fdEc)) {
            auto target = Libc::ReadLink(fd->path().c_str());
            if (target && *target == link) {
                pids.push_back(pid);
                break;
            }
        }
    }
    return pids;
}

}  // namespace QelCommon::QelFuncs
