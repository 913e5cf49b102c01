// qels: a small stand-in launcher. Usage: qels [ROOT] (see kUsage).
//
// Starts QelLogd, a QelAspd manager for every site served by an
// application worker, and QelHttpd from the installation root as its
// children, hands the server one end of a stream socketpair as its control
// socket, pings it now and then, turns SIGINT, SIGTERM and SIGHUP into the
// quit frame and ends when QelHttpd ends, stopping the managers and then
// QelLogd. SIGUSR1, SIGUSR2 and SIGPIPE are ignored: a console that went
// away only loses its lines. The children run in process groups of their
// own, so a terminal's Ctrl-C reaches only the launcher. Lines on standard
// input become control frames (see ControlFrames.h); "close" closes the
// control socket. Replies to what was
// typed are printed as "reply <hex>"; the answers to the launcher's own
// pings are not, unless they are not ping answers.
//
// When the root holds "stated.xml", QelStated is started too, before
// QelHttpd, with that file as its service configuration, and stopped with
// QelLogd.
//
// QelLogd, QelStated or a manager that ends while QelHttpd runs is reported
// and started again (see RestartBackoff.h).
#include "common/ConfigHandler.h"
#include "common/QelFuncs.h"
#include "common/QelMessageSender.h"
#include "common/SiteConfig.h"
#include "common/StdioGuard.h"
#include "common/UnhandledException.h"
#include "common/UniqueFd.h"
#include "httpd/server/ControlFrame.h"
#include "tools/qels/AllocatorTunables.h"
#include "tools/qels/AspdManagers.h"
#include "tools/qels/ChildProcess.h"
#include "tools/qels/Console.h"
#include "tools/qels/ControlFrames.h"
#include "tools/qels/KeptDaemon.h"
#include "tools/qels/StatedLeftovers.h"

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using QelCommon::UniqueFd;
using Qels::ChildProcess;
using Qels::KeptDaemon;
using Qels::Say;

constexpr int kPassMs = 200;
constexpr int kPingEveryMs = 10000;
constexpr const char* kUsage =
    "usage: qels [ROOT]\n"
    "       qels --help\n"
    "\n"
    "Runs the Qel programs of an installation root (ROOT, else the folder of\n"
    "this program): QelLogd, QelStated when ROOT/stated.xml exists, a QelAspd\n"
    "manager for every site served by an application worker, and QelHttpd,\n"
    "until QelHttpd ends. SIGINT, SIGTERM or SIGHUP stops them in order;\n"
    "SIGUSR1, SIGUSR2 and SIGPIPE are ignored.\n"
    "\n"
    "Commands on standard input, one a line:\n"
    "  load SITE | reload SITE   load the site file again (and its worker)\n"
    "  stop SITE                 unload the site\n"
    "  port SITE PORT            the application-host port of a site\n"
    "  ping                      ask the server for its memory and CPU time\n"
    "  quit                      stop everything\n"
    "  close                     close the server's control socket\n"
    "  raw HEX                   send the bytes as given (for tests)\n"
    "\n"
    "QelHttpd's own lines (a site not loaded, a site loaded with warnings)\n"
    "appear here too; the details are in sys.log.\n";
constexpr int kLogdWaitMs = 3000;
// The bound of QelLogd's and QelStated's orderly stop.
constexpr int kDaemonStopMs = 5000;
constexpr const char* kShmDir = Qels::AspdManagers::kSocketDir;
constexpr const char* kStatedConfig = "stated.xml";

volatile sig_atomic_t g_quitSignal = 0;

// Once the stop has begun, further stop signals are ignored by the whole
// process, so that a second Ctrl-C or TERM cannot cut the orderly stop.
void IgnoreStopSignals()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, nullptr);
    ::sigaction(SIGTERM, &ignore, nullptr);
    ::sigaction(SIGHUP, &ignore, nullptr);
}

void OnQuitSignal(int)
{
    g_quitSignal = 1;
    IgnoreStopSignals();  // sigaction is async-signal-safe
}

// Tests shorten the ping period with QEL_QELS_PING_MS.
int PingEveryMs()
{
    const char* text = std::getenv("QEL_QELS_PING_MS");
    if (text == nullptr)
        return kPingEveryMs;
    char* end = nullptr;
    const long ms = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && ms >= 10 && ms <= kPingEveryMs ? static_cast<int>(ms) : kPingEveryMs;
}

bool IsExecutable(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// What keeps the root from being run, checked before anything starts;
// empty when nothing does.
std::string RootProblem(const std::string& root)
{
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec))
        return root + " is not a directory (give the installation root: qels ROOT)";
    const std::string conf = root + "qel.conf";
    if (::access(conf.c_str(), R_OK) != 0)
        return conf + " cannot be read: " + std::strerror(errno) + " (an installation root holds qel.conf)";
    std::vector<std::string> programs{"QelLogd", "QelHttpd"};
    if (::access((root + kStatedConfig).c_str(), F_OK) == 0)
        programs.emplace_back("QelStated");
    for (const std::string& program : programs)
        if (!IsExecutable(root + program))
            return root + program + " is missing or not executable (the programs sit in the installation root)";
    try {
        const auto kv = QelCommon::ConfigHandler::ParseConfig(std::string_view(conf));
        const std::string sites = QelCommon::SiteConfig::SiteConfigDir(kv, root);
        if (!sites.empty() && !std::filesystem::is_directory(sites, ec))
            return "the site folder " + sites + " named by SiteConfigDir in " + conf + " is not a directory";
    } catch (const std::exception& e) {
        return conf + ": " + e.what();
    }
    return {};
}

std::string RootFromArgs(int argc, char** argv)
{
    std::string root;
    if (argc > 1) {
        root = std::filesystem::absolute(argv[1]).lexically_normal().string();
    } else if (auto found = QelCommon::QelFuncs::GetQelRootPath()) {
        root = *found;
    }
    if (!root.empty() && root.back() != '/')
        root += '/';
    return root;
}

// The application workers' sockets live here; only this user may enter.
// An existing directory that is not exactly that is refused: someone else
// could replace or listen on the sockets.
bool MakeShmDir()
{
    if (::mkdir(kShmDir, 0700) == 0) {
        ::chmod(kShmDir, 0700);  // whatever the umask left
        return true;
    }
    if (errno != EEXIST) {
        Say(std::string("cannot create ") + kShmDir + ": " + std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (::lstat("/dev/shm/qel", &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 07777) != 0700) {
        Say(std::string(kShmDir) + " exists and is not this user's own 0700 directory");
        return false;
    }
    return true;
}

bool LogDaemonBound()
{
    UniqueFd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!probe)
        return false;
    ::sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string_view name = QelCommon::QelMessageSender::kDaemonAddress.substr(1);
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return ::connect(probe.Get(), reinterpret_cast<sockaddr*>(&addr), len) == 0;
}

// Lets the daemon bind its socket first, so the server's first system-log
// lines are not lost. False when the daemon ended.
bool WaitForLogDaemon(ChildProcess& logd)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLogdWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (LogDaemonBound())
            return true;
        if (logd.Poll())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Say("QelLogd did not bind its socket in time");
    return true;
}

bool SendAll(int fd, const std::vector<uint8_t>& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

class Launcher {
public:
    explicit Launcher(std::string root) : _root(std::move(root)), _aspd(_root) {}

    int Run();

private:
    // Empty, or why start-up failed (everything started must then stop).
    std::string StartChildren();
    void StopOthers();
    void Send(const std::vector<uint8_t>& frame);
    void ReadReplies();
    void ReadInput();
    void HandleLine(std::string_view line);
    void CloseControl();
    void FollowSiteCommand(std::string_view line);

    std::string _root;
    KeptDaemon _logd{"QelLogd", _root + "QelLogd", {}, "the records it held are lost"};
    std::optional<KeptDaemon> _stated;
    std::optional<ChildProcess> _httpd;
    Qels::AspdManagers _aspd;
    UniqueFd _control;
    bool _inputOpen = true;
    std::string _replies;
    std::string _input;
    // Ping answers the operator asked for; the launcher's own are not shown.
    int _askedPings = 0;
};

std::string Launcher::StartChildren()
{
    const long startSec = QelCommon::QelFuncs::NowTimeNum2() / 1000;
    _logd.Start();
    const auto logdEnded = [this] {
        return "QelLogd ended during start-up: " + ChildProcess::Describe(*_logd.Child().Status());
    };
    if (!WaitForLogDaemon(_logd.Child()))
        return logdEnded();
    _aspd.StartAll();
    if (std::string failure = _aspd.WaitStarted(); !failure.empty())
        return failure;
    // Another log daemon may have bound the socket first.
    if (_logd.Child().Poll())
        return logdEnded();
    const std::string statedConfig = _root + kStatedConfig;
    if (::access(statedConfig.c_str(), F_OK) == 0) {
        // The variable goes to this child only; the daemon takes it out of
        // its environment, so every start gets it again.
        _stated.emplace("QelStated", _root + "QelStated", KeptDaemon::Environment{{"QEL_STATED_CONFIG", statedConfig}},
                        "the session state it held is lost");
        _stated->Start();
    }

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::runtime_error(std::string("socketpair failed: ") + std::strerror(errno));
    _control.Reset(pair[0]);
    UniqueFd serverEnd(pair[1]);
    // After a bad frame header the server makes one read to drop what
    // follows; on a non-blocking end that read cannot wait for, and eat,
    // the next frame.
    ::fcntl(serverEnd.Get(), F_SETFL, ::fcntl(serverEnd.Get(), F_GETFL) | O_NONBLOCK);
    _httpd = ChildProcess::Start(_root + "QelHttpd",
                                 {{"QEL_READEVENT_FD", std::to_string(serverEnd.Get())},
                                  {"QEL_STARTTIME_SEC", std::to_string(startSec)},
                                  {"GLIBC_TUNABLES", Qels::HttpdAllocatorTunables(std::getenv("GLIBC_TUNABLES"))}},
                                 serverEnd.Get());
    Say("QelHttpd pid " + std::to_string(_httpd->Pid()));
    return {};
}

void Launcher::Send(const std::vector<uint8_t>& frame)
{
    if (!_control) {
        Say("control socket closed");
        return;
    }
    if (!SendAll(_control.Get(), frame))
        Say(std::string("send failed: ") + std::strerror(errno));
}

void Launcher::CloseControl()
{
    _control.Reset();
    Say("control socket closed");
}

void Launcher::ReadReplies()
{
    char buf[4096];
    const ssize_t n = ::recv(_control.Get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        CloseControl();
        return;
    }
    _replies.append(buf, static_cast<std::size_t>(n));
    while (const std::size_t len = Qels::FrameLength(_replies)) {
        const std::string_view frame = std::string_view(_replies).substr(0, len);
        const bool pingAnswer = len >= Qels::kHeaderSize && (static_cast<uint8_t>(frame[0]) & 0x80) != 0 &&
                                static_cast<uint8_t>(frame[3]) == static_cast<uint8_t>(Qels::Command::Ping);
        if (!pingAnswer || _askedPings > 0) {
            const std::string words = Qels::DescribePingReply(frame);
            Say("reply " + Qels::ToHex(frame) + (words.empty() ? "" : " (" + words + ")"));
            if (pingAnswer)
                --_askedPings;
        }
        _replies.erase(0, len);
    }
}

// A name QelHttpd would not take for a site, shown with its control
// characters visible.
std::string ShownName(std::string_view name)
{
    std::string shown;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            shown += "\\x" + Qels::ToHex(std::string_view(&c, 1));
        else
            shown += c;
    }
    return shown;
}

void Launcher::HandleLine(std::string_view line)
{
    if (line.find_first_not_of(" \t\r") == std::string_view::npos)
        return;
    if (line == "close" || line == "close\r") {
        CloseControl();
        return;
    }
    // The server drops such a name without a word; say why here.
    if (const auto site = Qels::ParseSiteCommand(line);
        site && site->command != Qels::Command::AppHostPort && !QelHttpd::ControlFrame::IsPlainSiteName(site->site)) {
        std::string text = ShownName(site->site);
        text.insert(0, 1, '\'');
        text += "' is not a site name, nothing was sent: a site name is a file name of the site folder, valid "
                "UTF-8, without '/' or control characters, not starting with '.' or '~', not ending with '~'";
        Say(text);
        return;
    }
    if (auto frame = Qels::ParseCommandLine(line)) {
        const std::string_view word = line.substr(0, line.find_first_of(" \t\r"));
        if (word == "ping" || word == "raw")
            ++_askedPings;
        Send(*frame);
        FollowSiteCommand(line);
    } else {
        Say("unknown command: " + std::string(line));
    }
}

// The site's application-worker manager follows what the server is told.
void Launcher::FollowSiteCommand(std::string_view line)
{
    const auto command = Qels::ParseSiteCommand(line);
    if (!command)
        return;
    switch (command->command) {
    case Qels::Command::LoadSite:
        _aspd.Reload(command->site);
        break;
    case Qels::Command::StopSite:
        _aspd.Stop(command->site);
        break;
    case Qels::Command::AppHostPort:
        _aspd.RecordAppHostPort(command->site, command->port);
        break;
    default:
        break;
    }
}

void Launcher::ReadInput()
{
    char buf[4096];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        _inputOpen = false;  // keep running: the server ends by its own rules
        return;
    }
    _input.append(buf, static_cast<std::size_t>(n));
    for (auto nl = _input.find('\n'); nl != std::string::npos; nl = _input.find('\n')) {
        const std::string line = _input.substr(0, nl);
        _input.erase(0, nl + 1);
        HandleLine(line);
    }
}

// Every program but QelHttpd, in order: the managers, QelStated, QelLogd.
void Launcher::StopOthers()
{
    _aspd.StopAll();
    if (_stated && _stated->Started()) {
        _stated->Stop(kDaemonStopMs);
        const auto& ended = _stated->Child().Status();
        Say("QelStated ended: " + (ended ? ChildProcess::Describe(*ended) : std::string("still running")));
        if (_stated->EndedUnclean())
            Qels::ClearStatedLeftovers(_root, _root + kStatedConfig, _stated->Child().Pid());
    }
    if (_logd.Started())
        _logd.Stop(kDaemonStopMs);
}

int Launcher::Run()
{
    if (const std::string failure = StartChildren(); !failure.empty()) {
        Say(failure + "; stopping");
        StopOthers();
        return 1;
    }
    bool quitSent = false;
    const int pingEveryMs = PingEveryMs();
    auto lastPing = std::chrono::steady_clock::now();
    while (!_httpd->Poll()) {
        _logd.Keep();
        if (_stated)
            _stated->Keep();
        _aspd.Poll();
        if (g_quitSignal && !quitSent) {
            quitSent = true;
            Say("quit");
            Send(Qels::BuildFrame(Qels::Command::Quit));
            // A stopped server goes on, and so reads the frame.
            _httpd->Signal(SIGCONT);
        }
        if (std::chrono::steady_clock::now() - lastPing >= std::chrono::milliseconds(pingEveryMs)) {
            lastPing = std::chrono::steady_clock::now();
            if (_control)
                Send(Qels::BuildFrame(Qels::Command::Ping));
        }
        pollfd fds[2];
        nfds_t count = 0;
        int controlAt = -1, inputAt = -1;
        if (_control) {
            controlAt = static_cast<int>(count);
            fds[count++] = {_control.Get(), POLLIN, 0};
        }
        if (_inputOpen) {
            inputAt = static_cast<int>(count);
            fds[count++] = {0, POLLIN, 0};
        }
        if (::poll(fds, count, kPassMs) <= 0)
            continue;
        if (controlAt >= 0 && fds[controlAt].revents)
            ReadReplies();
        if (inputAt >= 0 && fds[inputAt].revents)
            ReadInput();
    }
    IgnoreStopSignals();
    const int status = *_httpd->Status();
    // The server's orderly stop ends it by SIGUSR1.
    const bool orderly = WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1;
    Say("QelHttpd ended: " + (orderly ? std::string("orderly stop") : ChildProcess::Describe(status)));
    if (const std::string why = ChildProcess::Explain(status); !orderly && !why.empty())
        Say(why);
    StopOthers();
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return orderly ? 0 : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv)
{
    QelCommon::StdioGuard();
    QelCommon::UnhandledException::SetHandler([](std::exception_ptr error, bool) {
        QelCommon::QelMessageSender sender;
        sender.WriteSystemLog(std::string("*** qels: unhandled exception: ") +
                              QelCommon::UnhandledException::Describe(error) + "\n");
    });
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc > 2 || (argc > 1 && argv[1][0] == '-')) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string root = RootFromArgs(argc, argv);
    if (root.empty()) {
        std::fprintf(stderr, "qels: no installation root was given or found\n%s", kUsage);
        return 2;
    }
    if (const std::string problem = RootProblem(root); !problem.empty()) {
        std::fprintf(stderr, "qels: %s; nothing was started.\n", problem.c_str());
        return 1;
    }
    struct sigaction quit {};
    quit.sa_handler = &OnQuitSignal;
    ::sigemptyset(&quit.sa_mask);
    ::sigaction(SIGINT, &quit, nullptr);
    ::sigaction(SIGTERM, &quit, nullptr);
    // A closed terminal stops the programs in order too.
    ::sigaction(SIGHUP, &quit, nullptr);
    // Ignored, by a handler rather than SIG_IGN, which the programs would
    // inherit: a console that went away makes its writes fail instead.
    struct sigaction ignore {};
    ignore.sa_handler = [](int) {};
    ignore.sa_flags = SA_RESTART;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    ::sigaction(SIGUSR1, &ignore, nullptr);
    ::sigaction(SIGUSR2, &ignore, nullptr);
    // A program that ends interrupts the loop's wait, so that it is started
    // again at once (other calls go on).
    struct sigaction childEnded {};
    childEnded.sa_handler = [](int) {};
    childEnded.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    ::sigemptyset(&childEnded.sa_mask);
    ::sigaction(SIGCHLD, &childEnded, nullptr);
    // One installation per network namespace: the log socket's name is
    // fixed, and a second daemon would not get it.
    if (LogDaemonBound()) {
        std::fprintf(stderr,
                     "qels: another installation's (or a left-over) log daemon holds the log socket %s; "
                     "nothing was started.\n",
                     std::string(QelCommon::QelMessageSender::kDaemonAddress).c_str());
        return 1;
    }
    if (!MakeShmDir())
        return 1;
    try {
        Launcher launcher(root);
        return launcher.Run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qels: %s\n", e.what());
        return 1;
    }
}
