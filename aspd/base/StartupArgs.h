// The start-up settings of one QelAspd process, resolved once from the
// command line, the environment (set by the launcher for a manager, by the
// manager for its workers) and the site's configuration file, and read-only
// afterwards. Whether the process is a manager or a worker follows from
// them: a worker has an inherited listening descriptor.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace QelAspd {

// What start-up reads from the machine; the real values by default.
struct StartupMachine {
    // The installation root, ending with '/' (empty when unknown).
    std::string InstallRoot;
    std::string WorkingDirectory;
    int CpuCount = 1;
    long MemoryBytes = 0;
    int Pid = 0;
    // Warnings of start-up; the system log by default.
    std::function<void(const std::string&)> Warn;

    static StartupMachine Current();
};

class StartupArgs {
public:
    // The variables a manager or worker reads (each removed once read).
    static constexpr const char* kEnvSiteName = "QEL_ASPD_SITE_NAME";
    static constexpr const char* kEnvListenUrl = "QEL_ASPD_LISTEN_URL";
    static constexpr const char* kEnvUnixPath = "QEL_ASPD_UNIX_PATH";
    static constexpr const char* kEnvListenFd = "QEL_ASPD_LISTEN_FD";
    static constexpr const char* kEnvSiteRoot = "QEL_ASPD_SITE_ROOT";
    static constexpr const char* kEnvManagerFd = "QEL_ASPD_MANAGER_FD";
    // Set by the manager for a worker it starts while its starts fail: the
    // worker keeps its system-log lines to itself until it has started.
    static constexpr const char* kEnvQuietStart = "QEL_ASPD_QUIET_START";
    static constexpr const char* kEnvPrefix = "QEL_ASPD_";

    std::string ListenIpAddress = "127.0.0.1";
    int ListenPort = -1;
    std::string ListenUnixPath;
    int ListenSocketFd = 0;
    std::string SiteName;
    std::string PhysicalPath;
    std::string VirtualPath = "/";
    bool Success = true;
    bool HostAtQel = false;
    int WorkCount = 1;
    int DomainCount = 1;
    int MaxMemory = 0;   // MiB, 0 = none
    int MaxCpuTime = 0;  // seconds, 0 = none
    std::string ErrorMessage;
    std::string IndexPage;
    std::string UserName;
    bool KeepAlive = true;
    // No root folder: none was given, or the one given does not exist.
    // PhysicalPath is then empty or names the missing folder, and every
    // request is answered 404.
    bool NoRoot = false;

    // Runs the whole resolution.
    explicit StartupArgs(std::span<const std::string> args, StartupMachine machine = StartupMachine::Current());

    // The settings the same start would resolve now, from the site file
    // as it is (the listening address and the site name stay: the
    // variables that gave them are gone).
    StartupArgs ReadAgain() const;

    // The process's instance, made from args on the first call; later
    // calls return it and ignore their argument.
    static StartupArgs& Init(std::span<const std::string> args);
    // The instance; throws std::logic_error before Init.
    static StartupArgs& Args();

    // 2 x processors + 1.
    int MaxWorkers() const noexcept { return 2 * _machine.CpuCount + 1; }

    bool TryParseCommandLineArgs(std::span<const std::string> args);
    bool TryFindListenerPortOrUnixPath();
    bool TryFindSiteRootPath();
    void ParseConfigFile(const std::string& cfgpath);

    // "" -> "/", '\\' -> '/', a leading '/' added, one trailing '/' dropped.
    static std::string NormalVirtualPath(std::string path);

private:
    void Fail(std::string message);
    void ApplySiteRoot(std::string_view value);
    void NormaliseRoot();
    void NormaliseVirtualPath();
    std::string SiteConfigDirectory() const;

    StartupMachine _machine;
    std::vector<std::string> _commandLine;
};

}  // namespace QelAspd
