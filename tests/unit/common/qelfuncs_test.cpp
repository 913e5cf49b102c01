/*
 * Checks the system-facing helpers against the real machine: child processes, signals, /proc,
 * sockets, the gzip command, environment variables and the file system. The helpers at the top
 * make temporary directories, run shell commands and start children that report when they are
 * ready, so that signals are not sent too early. Much of the state touched belongs to the whole
 * process (PATH, TZ, the thread pool's queue limit), so a test that changes it saves the old value
 * and puts it back. What cannot be put back, such as a change of user, happens in a forked child
 * that answers through its exit code.
 */
#include "common/Libc.h"
#include "common/QelFuncs.h"
#include "common/TextFile.h"
#include "common/ThreadPool.h"
#include "common/UniqueFd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace QelFuncs = QelCommon::QelFuncs;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Returns a new, empty directory whose name holds the process id, so parallel runs do not collide.
// The caller removes it.
fs::path TempDir(const std::string& name)
{
    fs::path dir = fs::temp_directory_path() / ("qel_funcs_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void WriteFile(const fs::path& path, std::string_view bytes)
{
    // The stream closes when the function returns, so the bytes are in the file before the caller
    // starts a command that reads it.
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const fs::path& path) { return QelCommon::TextFile::ReadAllBytes(path.string()); }

// Runs a shell command line and returns its standard output.
std::string RunShell(const std::string& command)
{
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    // A command that could not be started looks like one that printed nothing, and the exit status
    // is not reported either. Callers judge by the output.
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    // Appending by count keeps NUL bytes, which the gzip tests need for their binary data.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    return out;
}

long MonoMs() { return QelFuncs::NowTimeTicks(); }

// A child running `sh -c script` that has written "ready" on its standard
// output before this returns.
pid_t StartChild(const char* script)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its copy of the write end by now. If the child dies early, the read
    // below therefore returns 0 instead of blocking.
    char buf[6] = {};
    size_t got = 0;
    // A pipe may deliver the five letters of "ready" in pieces. Waiting for them matters because a
    // signal sent earlier could arrive before the shell has set its trap.
    while (got < 5) {
        ssize_t n = ::read(fds[0], buf + got, 5 - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fds[0]);
    return pid;
}

// The trap comes before the echo, so "ready" means the signals are already ignored. Ignored
// signals stay ignored across exec, and exec keeps the pid, so the sleep itself is the process
// that withstands SIGTERM.
constexpr const char* kStubborn = "trap '' TERM INT; echo ready; exec sleep 30";
constexpr const char* kPolite = "echo ready; exec sleep 30";

// Reaps the child and returns the signal that ended it, or -1 if waitpid failed or the child
// exited by itself.
int WaitSignal(pid_t pid)
{
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFSIGNALED(status))
        return -1;
    return WTERMSIG(status);
}

}  // namespace

TEST(QelFuncs, GetFileExt)
{
    // Both slash and backslash end a directory part, so the dot in "a.b\c" does not count. The
    // text after the last dot keeps its case, and a name such as ".hidden" is all extension.
    struct Case { const char* path; const char* ext; } cases[] = {
        {"x.tar.gz", "gz"}, {"a/b.c/d", ""}, {"dir\\f.TXT", "TXT"}, {"a.b\\c", ""}, {"", ""},
        {"  \t", ""}, {"dir/", ""}, {"noext", ""}, {"/p/.hidden", "hidden"}, {"x.", ""}, {"/a/b.html", "html"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QelFuncs::GetFileExt(c.path), c.ext) << c.path;
}

TEST(QelFuncs, AspNetExtensions)
{
    // The count and three positions pin the order of the list as well as its content.
    EXPECT_EQ(QelFuncs::AspNetExtensions.size(), 51u);
    EXPECT_EQ(QelFuncs::AspNetExtensions.front(), "aspx");
    EXPECT_EQ(QelFuncs::AspNetExtensions[25], "soap");
    EXPECT_EQ(QelFuncs::AspNetExtensions.back(), "isma");
}

// Run only inside a copied test binary (see the next test).
TEST(QelFuncs, PrintRootWhenAsked)
{
    // In an ordinary run the variable is unset and the test passes silently. The brackets let the
    // parent process find the path among gtest's own output.
    if (std::getenv("QEL_PRINT_ROOT"))
        std::printf("QELROOT[%s]\n", QelFuncs::GetQelRootPath().value_or("<absent>").c_str());
}

TEST(QelFuncs, InstallationRootFollowsQelConfWithACopiedBinary)
{
    // The copy runs from x/bin, so its own directory and the parent x are the two places where a
    // qel.conf can be put.
    fs::path base = TempDir("root");
    fs::path bin = base / "x" / "bin";
    fs::create_directories(bin);
    fs::copy_file("/proc/self/exe", bin / "prog");  // a copy, not a link
    fs::permissions(bin / "prog", fs::perms::owner_all);

    auto rootOfCopy = [&] {
        // Every call starts a new process, so the answer reflects the files present at that
        // moment. The filter keeps the copy from running the whole suite, and this test with it.
        std::string out = RunShell("QEL_PRINT_ROOT=1 '" + (bin / "prog").string() +
                              "' --gtest_filter=QelFuncs.PrintRootWhenAsked 2>&1");
        size_t b = out.find("QELROOT[");
        size_t e = out.find(']', b);
        // The marker is 8 characters long, hence b + 8 and the same 8 taken off the length.
        // Without a marker the full output is returned, so the failing comparison shows what went
        // wrong.
        return b == std::string::npos ? out : out.substr(b + 8, e - b - 8);
    };
    const std::string binRoot = bin.string() + "/";
    const std::string parentRoot = (base / "x").string() + "/";

    EXPECT_EQ(rootOfCopy(), binRoot);  // no qel.conf anywhere: the executable's directory
    WriteFile(base / "x" / "qel.conf", "");
    EXPECT_EQ(rootOfCopy(), parentRoot);  // only the parent holds it
    WriteFile(bin / "qel.conf", "");
    EXPECT_EQ(rootOfCopy(), binRoot);  // both: the executable's directory wins
    fs::remove(base / "x" / "qel.conf");
    EXPECT_EQ(rootOfCopy(), binRoot);
    fs::remove_all(base);
}

TEST(QelFuncs, OpenFileReadMessages)
{
    try {
        QelFuncs::OpenFileRead("/nonexistent/qel");
        // Reached if no exception came; a message check alone would pass silently in that case.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Can't Open File:/nonexistent/qel, ErrNo:ENOENT");
    }
    try {
        QelFuncs::OpenFileRead("");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Can't Open File, FileName is NULL.");
    }
    QelCommon::UniqueFd fd(QelFuncs::OpenFileRead("/proc/self/status"));
    EXPECT_GT(fd.Get(), 0);
}

TEST(QelFuncs, KillEndsAStubbornChildWithSigkillAfterTheClampedTimeOut)
{
    // SIGTERM has no effect on this child, so Kill has to wait out its time and then use SIGKILL.
    pid_t pid = StartChild(kStubborn);
    ASSERT_GT(pid, 0);
    long start = MonoMs();
    QelFuncs::Kill(pid, 50);  // clamped to 100 ms
    long took = MonoMs() - start;
    // The lower bound proves the clamp, since the requested 50 ms would end sooner. The upper one
    // is loose to allow for a busy machine.
    EXPECT_GE(took, 100);
    EXPECT_LT(took, 5000);
    EXPECT_EQ(WaitSignal(pid), SIGKILL);
}

TEST(QelFuncs, KillEndsAPoliteChildWithSigterm)
{
    pid_t pid = StartChild(kPolite);
    ASSERT_GT(pid, 0);
    int sig = -1;
    // A dead child keeps its pid until its parent waits for it. Reaping on another thread frees
    // the pid while Kill is still running, so Kill can notice the end and return early.
    std::thread reaper([&] { sig = WaitSignal(pid); });
    long start = MonoMs();
    QelFuncs::Kill(pid, 8000);
    long took = MonoMs() - start;
    // The join has to come before sig is read, because the other thread writes it.
    reaper.join();
    EXPECT_EQ(sig, SIGTERM);
    EXPECT_LT(took, 6000);  // it returned once the process was gone, not at the time-out

    // Nothing is sent to pids below 2.
    QelFuncs::Kill(1, 5000);
    // To kill(2), pid 0 means the caller's whole process group, so a signal sent here would hit
    // the test run itself.
    QelFuncs::Kill(0, 5000);
}

TEST(QelFuncs, KillManyInParallelAndOnTheCallingThreadWhenThePoolRefuses)
{
    for (bool refuse : {false, true}) {
        // A limit of 0 makes the pool refuse new work, which forces the path on the calling
        // thread. SetQueueLimit returns the former limit, needed to restore it below.
        std::size_t oldLimit = refuse ? QelCommon::ThreadPool::SetQueueLimit(0) : 0;
        // The 1 and 0 at the end must be skipped without disturbing the three real children.
        std::vector<int> pids{StartChild(kStubborn), StartChild(kPolite), StartChild(kStubborn), 1, 0};
        // Sized before the threads start, so they write to separate elements and the vector does
        // not move under them.
        std::vector<int> sigs(3, -1);
        std::vector<std::thread> reapers;
        // i is captured by value, since the loop changes it while the threads are already running.
        for (int i = 0; i < 3; ++i)
            reapers.emplace_back([&, i] { sigs[i] = WaitSignal(pids[i]); });
        QelFuncs::Kill(pids, 300);
        for (auto& t : reapers)
            t.join();
        if (refuse)
            QelCommon::ThreadPool::SetQueueLimit(oldLimit);
        EXPECT_EQ(sigs[0], SIGKILL) << refuse;
        EXPECT_EQ(sigs[1], SIGTERM) << refuse;
        EXPECT_EQ(sigs[2], SIGKILL) << refuse;
    }
    QelFuncs::Kill(std::vector<int>{}, 1000);  // nothing to do
}

TEST(QelFuncs, GZipRoundTripsWithTheGzipCommand)
{
    fs::path dir = TempDir("gzip");
    std::string data;
    // A repeatable stream of varied numbers: 0 and a line end, then 7919, then 15838 - 10007 =
    // 5831, and so on, with a line end after every index divisible by 13.
    for (int i = 0; i < 50000; ++i)
        data += std::to_string(i * 7919 % 10007) + (i % 13 ? ' ' : '\n');
    // The length is given because the text begins with a NUL: three raw bytes, a blank and six
    // letters make 10.
    data += std::string("\0\xFF\x80 binary", 10);

    // Both directions are checked against the gzip command, so a mistake shared by our compressor
    // and decompressor cannot cancel out. The empty text must still give a valid gzip file.
    for (const std::string& content : {data, std::string()}) {
        // Ours -> gzip -d
        WriteFile(dir / "ours.gz", QelFuncs::GZipCompress(content));
        EXPECT_EQ(RunShell("gzip -dc '" + (dir / "ours.gz").string() + "'"), content);
        // gzip -> ours
        WriteFile(dir / "plain", content);
        RunShell("gzip -c '" + (dir / "plain").string() + "' > '" + (dir / "theirs.gz").string() + "'");
        EXPECT_EQ(QelFuncs::GZipDecompress(ReadFile(dir / "theirs.gz")), content);
    }

    // Two members, as gzip writes for two inputs.
    WriteFile(dir / "a", "first\n");
    WriteFile(dir / "b", "second\n");
    RunShell("gzip -c '" + (dir / "a").string() + "' '" + (dir / "b").string() + "' > '" + (dir / "ab.gz").string() + "'");
    // A gzip file may hold several members in a row. Stopping after the first would give "first"
    // and lose the rest without an error.
    EXPECT_EQ(QelFuncs::GZipDecompress(ReadFile(dir / "ab.gz")), "first\nsecond\n");

    // File to file, a piece at a time: more than one piece, and nothing.
    std::string large;
    // The text grows past 700 KiB so that the copy needs more than one round of read, compress and
    // write.
    while (large.size() < 700 * 1024)
        large += data;
    for (const std::string& content : {large, std::string()}) {
        WriteFile(dir / "plain", content);
        QelCommon::UniqueFd from(::open((dir / "plain").c_str(), O_RDONLY | O_CLOEXEC));
        QelCommon::UniqueFd to(::open((dir / "file.gz").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(from && to);
        EXPECT_TRUE(QelFuncs::GZipCompressFile(from.Get(), to.Get()));
        to.Reset();
        EXPECT_EQ(RunShell("gzip -dc '" + (dir / "file.gz").string() + "'"), content);
    }
    QelCommon::UniqueFd readOnly(::open((dir / "plain").c_str(), O_RDONLY | O_CLOEXEC));
    QelCommon::UniqueFd nowhere(::open((dir / "plain").c_str(), O_RDONLY | O_CLOEXEC));
    // The last round of the loop left this file empty. It is refilled in place, so the open
    // descriptors see the new content: reading works, and writing fails because nowhere was opened
    // read-only.
    WriteFile(dir / "plain", data);
    EXPECT_FALSE(QelFuncs::GZipCompressFile(readOnly.Get(), nowhere.Get())) << "a write that fails";

    // The byte-vector form.
    std::vector<uint8_t> bytes(data.begin(), data.end());
    EXPECT_EQ(QelFuncs::GZipDecompress(QelFuncs::GZipCompress(bytes)), bytes);

    // Not gzip, truncated, empty: errors, never a partial result.
    std::string gz = QelFuncs::GZipCompress(data);
    EXPECT_THROW(QelFuncs::GZipDecompress(std::string_view("plain text, not gzip")), std::runtime_error);
    EXPECT_THROW(QelFuncs::GZipDecompress(std::string_view(gz).substr(0, gz.size() / 2)), std::runtime_error);
    // A gzip member ends with a 4-byte checksum and a 4-byte length. With the length cut off, the
    // data itself is complete, and it must still be refused.
    EXPECT_THROW(QelFuncs::GZipDecompress(std::string_view(gz).substr(0, gz.size() - 4)), std::runtime_error);
    EXPECT_THROW(QelFuncs::GZipDecompress(std::string_view()), std::runtime_error);
    fs::remove_all(dir);
}

TEST(QelFuncs, UsedMemoryAndTimesOfTheOwnProcess)
{
    // Burn 100 ms of processor time (not wall time: the machine may be busy).
    auto cpuMs = [] {
        timespec ts{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
    };
    // volatile keeps the compiler from removing the loop that burns the time.
    volatile unsigned long spin = 0;
    const long cpuStart = cpuMs();
    // Ends after 100 ms of processor time, or after 5 s on the clock if the machine gives this
    // process too little of it.
    for (auto end = std::chrono::steady_clock::now() + 5s; cpuMs() - cpuStart < 100 && std::chrono::steady_clock::now() < end;)
        spin = spin + 1;
    int self = ::getpid();
    EXPECT_GT(QelFuncs::GetUsedMemory(self), 1L << 20);
    EXPECT_GE(QelFuncs::GetUsedTimes(self), 1);
    // Pid 0 is answered with -1, whereas a pid that does not exist makes GetUsedTimes throw.
    EXPECT_EQ(QelFuncs::GetUsedMemory(0), -1);
    EXPECT_EQ(QelFuncs::GetUsedTimes(0), -1);
    EXPECT_THROW(QelFuncs::GetUsedTimes(999999999), std::runtime_error);

    // A command name with blanks and ')' does not shift the fields: a
    // sleeping process has used (almost) no processor time, while the
    // fields a shifted read would take (page faults) are large.
    fs::path link = TempDir("comm") / "x) y ) z";
    fs::create_symlink("/bin/sleep", link);
    pid_t odd = ::fork();
    if (odd == 0) {
        ::execl(link.c_str(), "sleep", "5", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Gives the child time to get through exec; before that it would still carry the test
    // program's name.
    std::this_thread::sleep_for(200ms);
    long oddTimes = QelFuncs::GetUsedTimes(odd);
    ::kill(odd, SIGKILL);
    ::waitpid(odd, nullptr, 0);
    fs::remove_all(link.parent_path());
    // The child's fork and exec may cost a few ticks on a loaded machine
    // (more under a sanitizer); a shifted read would give its fault counts.
    EXPECT_GE(oddTimes, 0);
    EXPECT_LE(oddTimes, 25);

    // The unit is read without regard to case and counts in powers of 1024, so 2048 kB is 2048 *
    // 1024 = 2097152 bytes. Text that cannot be read gives 0, not an error.
    struct Case { std::string status; long bytes; } cases[] = {
        {"Name:\tx\nVmRSS:\t    2048 kB\nRssAnon:\t 100 kB\n", 2097152},
        {"Name:\tx\nVmRSS:\t    3 mB\nRssAnon:\t 100 kB\nmore", 3L << 20},
        {"Name:\tx\nVmRSS:\t    2 GB\nRssAnon:\t 100 kB\nmore", 2L << 30},
        {"Name:\tx\nVmRSS:\t    2048\nRssAnon:\t 100 kB\nmore", 0},        // no unit
        {"Name:\tx\nVmRSS:\t    x kB\nRssAnon:\t 100 kB\nmore", 0},        // not a number
        {"Name:\tx\nVmSize:\t    2048 kB\nRssAnon:\t 100 kB\nmore", 0},    // no key
        {"VmRSS: 1 kB\n", 0},                                               // too short a read
    };
    for (const auto& c : cases)
        EXPECT_EQ(QelFuncs::ParseUsedMemory(c.status), c.bytes) << c.status;
}

TEST(QelFuncs, FindProgram)
{
    fs::path dir = TempDir("path");
    // The file gets no execute permission and is still expected to be found, so a hit does not
    // promise that the program can run.
    WriteFile(dir / "qeltool", "#!/bin/sh\n");
    const char* old = std::getenv("PATH");
    // Copied, because the setenv below may invalidate the pointer that getenv returned.
    std::string saved = old ? old : "";
    ::setenv("PATH", ("/nonexistent::" + std::string(" ") + dir.string() + " ;/usr/bin").c_str(), 1);
    // The PATH set above has a missing directory, an empty entry, blanks around a directory and a
    // ';' as separator. The lookup has to get past them all, and the result must not contain the
    // blanks.
    EXPECT_EQ(QelFuncs::FindProgram("qeltool"), (dir / "qeltool").string());
    EXPECT_EQ(QelFuncs::FindProgram("sh"), "/usr/bin/sh");
    EXPECT_EQ(QelFuncs::FindProgram("no-such-program-qel"), "");
    EXPECT_EQ(QelFuncs::FindProgram(""), "");
    ::setenv("PATH", saved.c_str(), 1);
    fs::remove_all(dir);
}

TEST(QelFuncs, PidAsPortBindFindsTheOwnListener)
{
    QelCommon::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays 0, so the kernel picks a free one at bind and the test cannot clash with a
    // running server. getsockname then tells which it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd.Get(), 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    auto pids = QelFuncs::GetPidAsPortBind(ntohs(addr.sin_port));
    EXPECT_EQ(pids, std::vector<int>{::getpid()});
    // Closing the socket ends the listener, so the same port must now yield no process.
    fd.Reset();
    EXPECT_TRUE(QelFuncs::GetPidAsPortBind(ntohs(addr.sin_port)).empty());
}

TEST(QelFuncs, RuntimeVersion)
{
    // A blank or '(' has to follow the numbers, so a bare "8.0.1" is refused. Major and minor are
    // required, while a third part that is missing or no number counts as 0.
    struct Case { const char* text; bool ok; int major, minor, rev; } cases[] = {
        {"12.2.0 (libstdc++ 20220819)", true, 12, 2, 0},
        {"8.0.1", false, 0, 0, 0},
        {"8.0.1(x)", true, 8, 0, 1},
        {"4.5 (x)", true, 4, 5, 0},
        {"4.5.x (y)", true, 4, 5, 0},
        {"a.b.c (y)", false, 0, 0, 0},
        {"12 (y)", false, 0, 0, 0},
        {"1 (y)", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        int major = -1, minor = -1, rev = -1;
        EXPECT_EQ(QelFuncs::TryParseRuntimeVersion(c.text, major, minor, rev), c.ok) << c.text;
        if (c.ok) {
            // The extra parentheses keep the commas inside the braces from splitting the macro's
            // arguments.
            EXPECT_EQ((std::array{major, minor, rev}), (std::array{c.major, c.minor, c.rev})) << c.text;
        }
    }
    int major = 0, minor = 0, rev = 0;
    ASSERT_TRUE(QelFuncs::TryGetRuntimeVersion(major, minor, rev));
    EXPECT_EQ(QelFuncs::RuntimeVersionText(), std::to_string(major) + "." + std::to_string(minor));
}

TEST(QelFuncs, SystemFacts)
{
    EXPECT_TRUE(QelFuncs::IsLinux());
    EXPECT_EQ(QelFuncs::OsName(), "Linux");
    EXPECT_FALSE(QelFuncs::IsHosted());
    EXPECT_EQ(QelFuncs::GetSystemName(), "Linux");
    // Ties the test to 64-bit x86 machines; elsewhere this line and the next need other values.
    EXPECT_EQ(QelFuncs::GetCpuType(), "x86_64");
    EXPECT_FALSE(QelFuncs::IsArmCpu());
    // Kernel releases often look like "5.10.0-8-amd64"; the part from the first '-' on must be
    // gone.
    EXPECT_EQ(QelFuncs::GetSystemReleaseVersion()->find('-'), std::string::npos);
    EXPECT_GE(QelFuncs::CpuCount(), 1);
    EXPECT_EQ(QelFuncs::GetLwp(), ::getpid());  // main thread
    EXPECT_GE(QelFuncs::ScOpenMAX(), 1024);
    EXPECT_GT(QelFuncs::SystemMemorySize(), 1L << 26);
    EXPECT_TRUE(QelFuncs::AppIsRunningFromPid(::getpid()));
    // Pid 1 normally belongs to root. An ordinary user may not signal it, and it must count as
    // running all the same.
    EXPECT_TRUE(QelFuncs::AppIsRunningFromPid(1));
    EXPECT_FALSE(QelFuncs::AppIsRunningFromPid(0));
}

TEST(QelFuncs, ClocksAndDates)
{
    const char* oldTz = std::getenv("TZ");
    std::string saved = oldTz ? oldTz : "";
    ::setenv("TZ", "JST-9", 1);  // nine hours east, no daylight time
    ::tzset();
    // One clock gives local and the other UTC milliseconds, so they differ by 9 * 3600 * 1000 =
    // 32400000. The tolerance covers the time between the two calls.
    long diff = QelFuncs::NowTimeNum2() - QelFuncs::NowTimeMsecUtc();
    EXPECT_NEAR(diff, 9 * 3600 * 1000L, 1000);
    EXPECT_NEAR(QelFuncs::NowTimeNum(), QelFuncs::NowTimeNum2() / 1000, 1);
    // An empty TZ means UTC while an unset one means the system's zone, so a variable that was
    // absent has to be removed, not set to "".
    if (oldTz)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();

    // The pair with the 2 works in milliseconds and the other in seconds; both must come back
    // without loss.
    EXPECT_EQ(QelFuncs::Date2Num2(QelFuncs::Num2Date2(1234567890123L)), 1234567890123L);
    EXPECT_EQ(QelFuncs::Date2Num(QelFuncs::Num2Date(1234567890L)), 1234567890L);

    long start = QelFuncs::NowTimeTicks();
    QelFuncs::Sleep(4);
    EXPECT_GE(QelFuncs::NowTimeTicks() - start, 4);
}

TEST(QelFuncs, EmptyDirectoryKeepsTheDirectoryAndLeavesLinkTargetsAlone)
{
    fs::path dir = TempDir("empty");
    fs::path outside = TempDir("outside");
    WriteFile(outside / "keep", "k");
    fs::create_directories(dir / "sub" / "deep");
    WriteFile(dir / "f1", "1");
    WriteFile(dir / "sub" / "deep" / "f2", "2");
    // A deletion that followed this link would remove outside/keep. The link itself has to go,
    // because the directory must end up empty.
    fs::create_directory_symlink(outside, dir / "link");
    QelFuncs::EmptyDirectory(dir.string());
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_TRUE(fs::exists(outside / "keep"));
    QelFuncs::EmptyDirectory("");
    QelFuncs::EmptyDirectory((outside / "keep").string());  // not a directory: nothing
    EXPECT_TRUE(fs::exists(outside / "keep"));

    long mtime = 0, size = 0;
    EXPECT_TRUE(QelFuncs::GetFileInfo((outside / "keep").string(), mtime, size));
    EXPECT_EQ(size, 1);
    // The modification time is in seconds, so the millisecond clock is divided by 1000 first.
    EXPECT_NEAR(mtime, QelFuncs::NowTimeMsecUtc() / 1000, 60);
    EXPECT_FALSE(QelFuncs::GetFileInfo((dir / "none").string(), mtime, size));
    // mtime still held the time of the earlier file, so the 0 shows that a failure resets it.
    EXPECT_EQ(mtime, 0);
    fs::remove_all(dir);
    fs::remove_all(outside);
}

TEST(QelFuncs, ChangeUserSwitchesGroupsThenUser)
{
    // This comes before the root check, so an unknown name is tested for ordinary users too.
    EXPECT_FALSE(QelFuncs::ChangeUser("no-such-user-qel", true));
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    ::passwd* pw = ::getpwnam("nobody");
    if (!pw)
        GTEST_SKIP() << "no user nobody";
    // getpwnam returns storage that a later lookup may overwrite, so the ids are copied before
    // ChangeUser runs.
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    // In a child: the change cannot be undone.
    pid_t pid = ::fork();
    // The child leaves through _exit so that it does not run the parent's exit handlers or flush
    // its buffers a second time. The codes 10 to 13 name the step that failed, and 0 means that
    // all of them held.
    if (pid == 0) {
        if (!QelFuncs::ChangeUser("nobody", true))
            ::_exit(10);
        // Real and effective ids must both change; a real id left at root would offer a way back.
        if (::getuid() != uid || ::geteuid() != uid || ::getgid() != gid || ::getegid() != gid)
            ::_exit(11);
        gid_t groups[64];
        int n = ::getgroups(64, groups);
        for (int i = 0; i < n; ++i)
            if (groups[i] == 0)
                ::_exit(12);  // root's supplementary groups were dropped
        // No way back: a second change to root fails and says so.
        ::_exit(QelFuncs::ChangeUser("root", true) ? 13 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so this has to hold before WEXITSTATUS means
    // anything.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
