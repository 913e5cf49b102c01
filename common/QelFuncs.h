// QelFuncs: the common library's small operating-system, process, time and
// file routines. The byte and head-text routines of the same namespace are
// declared in their own header.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace QelCommon::QelFuncs {

// ---- installation root and system facts ----

// The executable's directory, or its parent when only the parent holds
// "qel.conf"; ends with '/'. Absent when no directory could be found (then
// the next call tries again); once found it never changes.
std::optional<std::string> GetQelRootPath();

std::string OsName();
bool IsUnix() noexcept;
// Reads /proc/sys/kernel/ostype once; a read error propagates and leaves
// the answer undetermined.
bool IsLinux();
bool IsMacOSX() noexcept;
// The programs are their own executables: never hosted.
bool IsHosted() noexcept;
std::string GetSystemName();
std::optional<std::string> GetSystemReleaseVersion();
std::optional<std::string> GetCpuType();
bool IsArmCpu();
// Major and minor of the kernel release ("6.1").
std::string OsVerString();
// The C++ runtime's display version: "<major>.<minor>.<rev> (<name>)".
std::string RuntimeDisplayVersion();
// Major and minor of the runtime's display version ("12.2").
std::string RuntimeVersionText();
bool TryGetRuntimeVersion(int& major, int& minor, int& revision);
// The parse behind TryGetRuntimeVersion, for any display text.
bool TryParseRuntimeVersion(std::string_view display, int& major, int& minor, int& revision);
int CpuCount();
int GetLwp() noexcept;
int GetLastError() noexcept;

// ---- processes and users ----

bool PidExistsFromProc(int pid);
bool AppIsRunningFromPid(int pid);
// SIGTERM, SIGINT, then SIGKILL once timeoutMsec (clamped to 100..8000)
// has passed while the process still exists. Nothing for pid < 2.
void Kill(int pid, int timeoutMsec);
// Stops the processes in parallel on the general pool (on the calling
// thread when the pool refuses) and waits at most timeoutMsec (>= 200).
void Kill(std::span<const int> pids, int timeoutMsec);
void ClearSignalProcSets() noexcept;
// With group: initgroups and setgid to the user's group; then setuid.
// false when the user is unknown or any step fails.
bool ChangeUser(const std::string& newUserName, bool group);
std::string FindProgram(const std::string& progName);
// Processor time in clock ticks (user + system), -1 when unreadable.
// Throws when the process file cannot be opened.
long GetUsedTimes(int pid);
// Resident memory in bytes; -1 for pid < 1. Throws when the process file
// cannot be opened.
long GetUsedMemory(int pid);
// The resident-memory value of a status text ("VmRSS:  2048 kB").
long ParseUsedMemory(std::string_view statusBytes);
std::vector<int> GetPidAsPortBind(int port);

// ---- time ----

// A clock reading without a zone: what the local clock showed.
using DateTime = std::chrono::local_time<std::chrono::milliseconds>;

void Sleep(int msc);
// Monotonic milliseconds, for elapsed-time checks only.
long NowTimeTicks() noexcept;
// Local wall-clock time as epoch milliseconds (the zone offset applied).
long NowTimeNum2() noexcept;
long NowTimeNum() noexcept;
long NowTimeMsecUtc() noexcept;
DateTime Num2Date2(long num) noexcept;
long Date2Num2(DateTime dateTime) noexcept;
DateTime Num2Date(long num) noexcept;
long Date2Num(DateTime dateTime) noexcept;

// ---- files, memory and limits ----

std::string GetFileExt(std::string_view path);
// The same as a view into `path`.
std::string_view FileExtView(std::string_view path);
bool GetFileInfo(const std::string& fName, long& lastEditTimeUtc, long& fileSize);
int Open(const std::string& pathname, int flags);
int Open(const std::string& pathname, int flags, int mode);
// A read-only descriptor (> 0); throws std::runtime_error otherwise.
int OpenFileRead(const std::string& filename);
void EmptyDirectory(const std::string& dirPath);
std::vector<uint8_t> GZipCompress(std::span<const uint8_t> xBytes);
std::string GZipCompress(std::string_view xBytes);
// Throws std::runtime_error for data that is not a complete gzip stream.
// Compresses everything from the descriptor `from` (read from its current
// position to the end) as one gzip stream written to `to`, a piece at a
// time, so a file of any size takes a small fixed buffer. False on a read,
// write or compression error (errno of a failed call kept in
// Libc::LastErrno()).
bool GZipCompressFile(int from, int to);
std::vector<uint8_t> GZipDecompress(std::span<const uint8_t> xBytes);
std::string GZipDecompress(std::string_view xBytes);
long SystemMemorySize();
long ScOpenMAX() noexcept;
void SetOpenFileMax(long max) noexcept;

// ---- ASP.NET ----

// The built-in ASP.NET file extensions, without dots, in this order.
inline constexpr std::array<std::string_view, 51> AspNetExtensions{
    "aspx", "asmx", "ascx", "ashx", "svc", "cs", "vb", "config", "asax", "mvc", "axd", "vxd", "sln",
    "mdb", "shtm", "shtml", "cshtm", "cshtml", "vbhtm", "vbhtml", "sitemap", "skin", "master", "resx",
    "rem", "soap", "csprog", "vbprog", "webinfo", "licx", "resources", "browser", "vjsproj", "java",
    "jsl", "ldb", "dsdgm", "ssdgm", "lsad", "ssmap", "cd", "dsprototype", "lsaprototype", "sdm",
    "sdmdocument", "mdf", "ldf", "ism", "ismc", "ismv", "isma",
};

}  // namespace QelCommon::QelFuncs
