// Installation root and facts about the system and the runtime.
#include "common/Libc.h"
#include "common/OsDefs.h"
#include "common/QelFuncs.h"
#include "common/TextFile.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <sys/utsname.h>
#include <thread>

namespace QelCommon::QelFuncs {

namespace {

namespace fs = std::filesystem;

// Tells where the program is installed and what it runs on. Answers that stay fixed for the
// process are worked out on first use and kept: the root path under a mutex, the Linux flag and
// processor count in atomics, where threads racing on the first call do no harm. The uname facts
// are asked for anew on each call. The runtime version is built as text and parsed back from it,
// so both sides have to agree on the format.
bool FileExists(const std::string& path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

std::string Trim(std::string_view s)
{
    const char* ws = " \t\r\n\f\v";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos)
        return {};
    size_t e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

// Surrounding blanks and one leading '+' are allowed. On false, out may still hold leading digits:
// "8rc1" stores 8.
bool ParseInt(std::string_view s, int& out)
{
    std::string t = Trim(s);
    if (!t.empty() && t.front() == '+')
        t.erase(0, 1);
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && p == t.data() + t.size() && !t.empty();
}

std::optional<::utsname> UName()
{
    ::utsname u{};
    if (Libc::UnixName(u) != 0)
        return std::nullopt;
    return u;
}

std::string AsciiLower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::mutex g_rootLock;
// Guarded by g_rootLock. Empty means not found yet, so a failed search is tried again on the next
// call.
std::string g_root;

// -1 not yet determined, 0 no, 1 yes.
std::atomic<int> g_isLinux{-1};
std::atomic<int> g_cpuCount{0};

}  // namespace

std::optional<std::string> GetQelRootPath()
{
    std::lock_guard lk(g_rootLock);
    if (!g_root.empty())
        return g_root;

    std::string dir;
    if (auto exe = Libc::ReadLink("/proc/self/exe"))
        dir = fs::path(*exe).parent_path().string();
    // A hosted program would look at its main module here; these programs
    // are their own executables, so the executable's directory stays.
    if (dir.empty())
        return std::nullopt;
    if (dir.back() != '/')
        dir += '/';
    // For a program in /opt/a/bin/ with the file only at /opt/a/qel.conf, the root becomes
    // /opt/a/. A file beside the executable wins, and with neither present the executable's
    // directory stays. The result ends in '/', so callers can append names.
    if (!FileExists(dir + "qel.conf") && FileExists(dir + "../qel.conf")) {
        std::string parent = fs::absolute(fs::path(dir + "..")).lexically_normal().string();
        if (parent.empty() || parent.back() != '/')
            parent += '/';
        dir = parent;
    }
    g_root = dir;
    return g_root;
}

bool IsUnix() noexcept { return true; }
bool IsMacOSX() noexcept { return false; }
bool IsHosted() noexcept { return false; }

bool IsLinux()
{
    int known = g_isLinux.load();
    if (known >= 0)
        return known == 1;
    std::string text = TextFile::ReadAllBytes("/proc/sys/kernel/ostype");
    // Comparing five characters leaves out the line end. Any other text, an empty one included, is
    // remembered as not Linux.
    bool isLinux = IsUnix() && AsciiLower(text.substr(0, 5)) == "linux";
    g_isLinux.store(isLinux ? 1 : 0);
    return isLinux;
}

std::string OsName() { return IsLinux() ? "Linux" : "Unix"; }

std::string GetSystemName()
{
    auto u = UName();
    return u ? std::string(u->sysname) : std::string();
}

std::optional<std::string> GetSystemReleaseVersion()
{
    auto u = UName();
    if (!u)
        return std::nullopt;
    std::string release = u->release;
    // "5.10.0-8-amd64" gives "5.10.0"; without a '-' find returns npos and the whole release is
    // kept.
    return release.substr(0, release.find('-'));
}

std::optional<std::string> GetCpuType()
{
    auto u = UName();
    if (!u)
        return std::nullopt;
    return std::string(u->machine);
}

bool IsArmCpu()
{
    auto cpu = GetCpuType();
    if (!cpu)
        return false;
    std::string lower = AsciiLower(*cpu);
    return lower.starts_with("aarch") || lower.starts_with("arm");
}

// A part that does not parse keeps its 0 or its leading digits: "5.10.0" gives "5.10", "6.8rc1"
// gives "6.8", and an unknown release gives "0.0".
std::string OsVerString()
{
    std::string release = GetSystemReleaseVersion().value_or("");
    int major = 0, minor = 0;
    size_t dot = release.find('.');
    if (dot != std::string::npos) {
        size_t end = release.find('.', dot + 1);
        ParseInt(std::string_view(release).substr(0, dot), major);
        ParseInt(std::string_view(release).substr(dot + 1, end == std::string::npos ? end : end - dot - 1), minor);
    } else {
        ParseInt(release, major);
    }
    return std::to_string(major) + "." + std::to_string(minor);
}

std::string RuntimeDisplayVersion()
{
#if defined(__GLIBCXX__)
    const std::string name = "libstdc++ " + std::to_string(__GLIBCXX__);
#else
    const std::string name = "C++ runtime";
#endif
    return std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
           std::to_string(__GNUC_PATCHLEVEL__) + " (" + name + ")";
}

bool TryParseRuntimeVersion(std::string_view display, int& major, int& minor, int& revision)
{
    major = minor = revision = 0;
    size_t cut = display.find(' ');
    // Three characters make the shortest version, such as "1.2". "1.2.3 (x)" is cut at the blank,
    // "1.2.3(x)" at the bracket, and text with neither is refused.
    if (cut == std::string_view::npos || cut < 3) {
        cut = display.find('(');
        if (cut == std::string_view::npos || cut < 3)
            return false;
    }
    std::string version = Trim(display.substr(0, cut));
    std::vector<std::string_view> parts;
    std::string_view rest = version;
    for (;;) {
        size_t dot = rest.find('.');
        parts.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos)
            break;
        rest.remove_prefix(dot + 1);
    }
    if (parts.size() < 2 || !ParseInt(parts[0], major) || !ParseInt(parts[1], minor)) {
        major = minor = 0;
        return false;
    }
    // The revision is optional: "1.2" succeeds with 0, while a bad major or minor fails the whole
    // call.
    if (parts.size() < 3 || !ParseInt(parts[2], revision))
        revision = 0;
    return true;
}

bool TryGetRuntimeVersion(int& major, int& minor, int& revision)
{
    return TryParseRuntimeVersion(RuntimeDisplayVersion(), major, minor, revision);
}

std::string RuntimeVersionText()
{
    int major = 0, minor = 0, revision = 0;
    TryGetRuntimeVersion(major, minor, revision);
    return std::to_string(major) + "." + std::to_string(minor);
}

int CpuCount()
{
    int n = g_cpuCount.load();
    if (n == 0) {
        // hardware_concurrency may return 0 when the count is unknown; storing at least 1 also
        // keeps 0 free to mean not yet determined.
        n = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
        g_cpuCount.store(n);
    }
    return n;
}

int GetLwp() noexcept { return static_cast<int>(Libc::SysCall(Libc::SysGetTid())); }

// Call it right after the failure, since a later call may overwrite the value.
int GetLastError() noexcept { return Libc::LastErrno(); }

}  // namespace QelCommon::QelFuncs
