/*
 * Settles a site's start-up values from the command line, the environment and the site's config
 * file. The constructor fixes the order: options from left to right, the environment for a missing
 * address, the config file for a missing root, then defaults and path normalisation. Later options
 * override earlier ones, and a config file named by option takes effect at its place among them. A
 * failure stops the remaining steps and leaves Success false with a message, so callers have to
 * look at Success before using the values. One instance per process is kept behind a lock.
 */
#include "aspd/base/StartupArgs.h"

#include "aspd/base/LogHelper.h"
#include "common/ConfigHandler.h"
#include "common/ConfigText.h"
#include "common/DocumentRootGuard.h"
#include "common/Libc.h"
#include "common/QelFuncs.h"
#include "common/SiteConfig.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unistd.h>

namespace QelAspd {

namespace {

namespace fs = std::filesystem;
using QelCommon::ConfigHandler;
using QelCommon::Libc;
using QelCommon::ConfigText::EqualsNoCase;
using QelCommon::ConfigText::ToLower;
using QelCommon::ConfigText::Trim;
using QelCommon::ConfigText::TryParseInt32;

constexpr int kDefaultPort = 9000;
constexpr int kMaxCpuSeconds = 28800;
constexpr int kMinCpuSeconds = 100;
constexpr int kMinMemoryMiB = 96;

// An empty variable counts as unset, so that the next source gets its turn.
std::optional<std::string> TakeNonEmpty(const char* name)
{
    auto value = Libc::TakeEnv(name);
    if (!value || value->empty())
        return std::nullopt;
    return value;
}

// One path component: not empty, no '/', not "." or "..".
bool IsPathComponent(std::string_view name)
{
    return !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

}  // namespace

StartupMachine StartupMachine::Current()
{
    StartupMachine m;
    m.InstallRoot = QelCommon::QelFuncs::GetQelRootPath().value_or(std::string());
    // The error-code form does not throw when the working directory is gone; the path is then
    // empty.
    std::error_code ec;
    m.WorkingDirectory = fs::current_path(ec).string();
    m.CpuCount = QelCommon::QelFuncs::CpuCount();
    m.MemoryBytes = QelCommon::QelFuncs::SystemMemorySize();
    m.Pid = static_cast<int>(::getpid());
    m.Warn = [](const std::string& text) { LogHelper::WriteSystemLog(text); };
    return m;
}

namespace {
std::mutex g_instanceLock;
// Set once and not replaced, so the references handed out stay valid after the lock is released.
std::unique_ptr<StartupArgs> g_instance;
}  // namespace

// The first call decides: later calls get the same instance and their args are ignored, even if
// the first parse failed.
StartupArgs& StartupArgs::Init(std::span<const std::string> args)
{
    std::lock_guard lock(g_instanceLock);
    if (!g_instance)
        g_instance = std::make_unique<StartupArgs>(args);
    return *g_instance;
}

StartupArgs& StartupArgs::Args()
{
    std::lock_guard lock(g_instanceLock);
    if (!g_instance)
        throw std::logic_error("QelAspd.StartupArgs: the start-up arguments are not initialised.");
    return *g_instance;
}

StartupArgs::StartupArgs(std::span<const std::string> args, StartupMachine machine)
    : _machine(std::move(machine)), _commandLine(args.begin(), args.end())
{
    if (!TryParseCommandLineArgs(args))
        return;
    // The environment is asked only when the options gave no address, so an address given by
    // option also leaves the launcher's site name unread.
    if (ListenPort < 1 && ListenUnixPath.empty() && !TryFindListenerPortOrUnixPath()) {
        Fail("No listening address was given: use --port or --addr, or QEL_ASPD_LISTEN_URL, "
             "QEL_ASPD_UNIX_PATH or QEL_ASPD_LISTEN_FD.");
        return;
    }
    // With a root already known, the config file is not looked up by the site's name; its other
    // settings then come in only through --conf.
    if (PhysicalPath.empty())
        TryFindSiteRootPath();
    // Comes after the config lookup, which would otherwise search for a file with this made-up
    // name.
    if (SiteName.empty())
        SiteName = "website_" + std::to_string(_machine.Pid);
    // Checked once every source has had its say, as the name may come from an option, the
    // environment or a config file's own name.
    if (!IsPathComponent(SiteName)) {
        Fail("The site name '" + SiteName + "' is not a single path component.");
        return;
    }
    if (ListenPort < 1 && ListenUnixPath.empty() && ListenSocketFd == 0) {
        ListenPort = kDefaultPort;
        if (_machine.Warn)
            _machine.Warn("Warning: site " + SiteName + " has no listening address; it listens on port " +
                          std::to_string(kDefaultPort) + ".");
    }
    NormaliseRoot();
    NormaliseVirtualPath();
    // Never all interfaces unless asked for: the worker serves the local
    // server only.
    if (ListenPort >= 1 && ListenIpAddress.empty())
        ListenIpAddress = "127.0.0.1";
}

void StartupArgs::Fail(std::string message)
{
    ErrorMessage = std::move(message);
    Success = false;
}

bool StartupArgs::TryParseCommandLineArgs(std::span<const std::string> args)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool hasNext = i + 1 < args.size();
        // The value of option `name` in arg: the next argument, or the text
        // after "name=". twoArgs says which form matched.
        auto valueOf = [&](std::string_view name, bool& twoArgs) -> std::optional<std::string> {
            // The next argument is the value even if it looks like an option. A bare name at the
            // very end matches neither form and is passed over.
            if (arg == name && hasNext) {
                twoArgs = true;
                return args[i + 1];
            }
            // The '=' has to follow the name directly, so --portal=1 is not read as --port.
            if (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 && arg[name.size()] == '=') {
                twoArgs = false;
                return arg.substr(name.size() + 1);
            }
            return std::nullopt;
        };
        bool twoArgs = false;
        // Has to run after each match that goes on parsing; otherwise the value of a two-argument
        // option would be read as an option in the next round.
        auto take = [&] {
            if (twoArgs)
                ++i;
        };

        if (auto v = valueOf("--site", twoArgs)) {
            SiteName = *v;
            take();
        } else if (auto v = valueOf("--port", twoArgs)) {
            const auto port = TryParseInt32(*v);
            if (!port) {
                Fail("Invalid number for --port: '" + *v + "'.");
                return false;
            }
            ListenPort = *port;
            take();
        } else if (auto v = valueOf("--addr", twoArgs)) {
            take();
            // tcp:9001 sets the port and unix:/run/a.sock sets the path; a value with neither
            // prefix changes nothing.
            if (v->rfind("tcp:", 0) == 0) {
                const auto port = TryParseInt32(std::string_view(*v).substr(4));
                if (!port) {
                    Fail("Invalid number for --addr: '" + *v + "'.");
                    return false;
                }
                ListenPort = *port;
            } else if (v->rfind("unix:", 0) == 0) {
                if (v->size() == 5) {
                    Fail("The unix socket path of --addr is empty.");
                    return false;
                }
                ListenUnixPath = v->substr(5);
            }
        } else {
            // The remaining options ignore an empty value.
            auto nonEmpty = [&](std::string_view name) -> std::optional<std::string> {
                auto v = valueOf(name, twoArgs);
                if (!v || v->empty())
                    return std::nullopt;
                return v;
            };
            if (auto root = nonEmpty("--root")) {
                PhysicalPath = *root;
                take();
            } else if (auto vpath = nonEmpty("--vpath")) {
                VirtualPath = *vpath;
                take();
            } else if (auto conf = nonEmpty("--conf")) {
                take();
                // Applied on the spot: the file can replace a name, root or worker count given
                // before it, and options after it can replace the file's.
                ParseConfigFile(*conf);
            } else if ((arg == "--workers" || arg == "--procs") && hasNext) {
                const auto count = TryParseInt32(args[i + 1]);
                ++i;
                // A count of 1 or less, or text that is no number, leaves WorkCount as it was,
                // though the value is still skipped as an argument.
                if (count && *count > 1)
                    WorkCount = std::min(*count, MaxWorkers());
            }
        }
    }
    return true;
}

// Replays the original command line with the settled name and address appended. As the last option
// wins, these stay fixed while the config file is read afresh; an appended address also keeps the
// environment from being asked. The result is a new object and this one stays unchanged.
StartupArgs StartupArgs::ReadAgain() const
{
    std::vector<std::string> args = _commandLine;
    args.insert(args.end(), {"--site", SiteName});
    if (ListenPort >= 1)
        args.insert(args.end(), {"--port", std::to_string(ListenPort)});
    else if (!ListenUnixPath.empty())
        args.insert(args.end(), {"--addr", "unix:" + ListenUnixPath});
    return StartupArgs(args, _machine);
}

bool StartupArgs::TryFindListenerPortOrUnixPath()
{
    // A name given by option stays unless the launcher names the site.
    if (auto name = TakeNonEmpty(kEnvSiteName))
        SiteName = *name;

    // URL, socket path and descriptor are tried in this order, and the first one set ends the
    // search, even when its value turns out to be unusable.
    if (auto url = TakeNonEmpty(kEnvListenUrl)) {
        HostAtQel = true;
        std::string_view rest = *url;
        for (std::string_view scheme : {"http://", "https://"}) {
            if (rest.substr(0, scheme.size()) == scheme) {
                rest.remove_prefix(scheme.size());
                break;
            }
        }
        const std::size_t colon = rest.find(':');
        if (!rest.empty() && colon != std::string_view::npos && colon > 0) {
            const std::string_view host = Trim(rest.substr(0, colon));
            const std::string_view portText = Trim(rest.substr(colon + 1));
            if (host == "unix" && !portText.empty()) {
                ListenUnixPath = portText;
            } else if (const auto port = TryParseInt32(portText); port && *port > 0) {
                ListenPort = *port;
                if (!host.empty())
                    ListenIpAddress = host;
            }
        }
        return true;
    }
    if (auto path = TakeNonEmpty(kEnvUnixPath)) {
        HostAtQel = true;
        ListenUnixPath = *path;
        return true;
    }
    if (auto fd = TakeNonEmpty(kEnvListenFd)) {
        HostAtQel = true;
        if (const auto v = TryParseInt32(*fd); v && *v > 0)
            ListenSocketFd = *v;
        // A descriptor that is not a positive number counts as no address, which makes the
        // constructor fail.
        return ListenSocketFd > 0;
    }
    return false;
}

bool StartupArgs::TryFindSiteRootPath()
{
    // Never the installation root: it holds site files, logs and keys.
    if (!SiteName.empty())
        ParseConfigFile(SiteName);
    // The config file goes first. A root of "none" there clears PhysicalPath, so the environment
    // can still supply one.
    if (PhysicalPath.empty()) {
        if (auto root = TakeNonEmpty(kEnvSiteRoot))
            PhysicalPath = *root;
    }
    return !PhysicalPath.empty();
}

std::string StartupArgs::SiteConfigDirectory() const
{
    const std::string& root = _machine.InstallRoot;
    std::string dir;
    try {
        // Joined without a separator: a non-empty InstallRoot has to end in '/'.
        const std::string conf = root + "qel.conf";
        std::error_code ec;
        if (fs::is_regular_file(conf, ec))
            dir = QelCommon::SiteConfig::SiteConfigDir(ConfigHandler::ParseConfig(std::string_view(conf)), root);
    } catch (...) {
        // A main config that cannot be parsed counts as one that names no directory, which leads
        // to siteconf/ below.
        dir.clear();
    }
    return dir.empty() ? root + "siteconf/" : dir;
}

// Each call overwrites both paths, so a later "none" removes a root set by an earlier value.
void StartupArgs::ApplySiteRoot(std::string_view value)
{
    std::string vPath, pDir;
    bool found = false;
    if (ToLower(value) != "none") {
        try {
            found = QelCommon::SiteConfig::TryParseSiteRoot(value, vPath, pDir, _machine.InstallRoot);
        } catch (...) {
            found = false;
        }
    }
    if (found && ToLower(pDir) != "none") {
        PhysicalPath = pDir;
        VirtualPath = vPath;
    } else {
        PhysicalPath.clear();
        // A value that names a virtual path but "none" as its folder keeps that virtual path; a
        // bare "none" or an unparsable value resets it to "/".
        VirtualPath = found ? vPath : "/";
    }
}

void StartupArgs::ParseConfigFile(const std::string& cfgpath)
{
    if (cfgpath.empty())
        return;
    std::string path;
    // With InstallRoot /opt/q/ and the default directory, shop becomes /opt/q/siteconf/shop,
    // a/shop becomes /opt/q/a/shop, and /etc/shop stays as it is.
    if (cfgpath.front() == '/')
        path = cfgpath;
    else if (cfgpath.find('/') == std::string::npos)
        path = SiteConfigDirectory() + cfgpath;
    else
        path = _machine.InstallRoot + cfgpath;
    path = fs::path(path).lexically_normal().string();
    std::error_code ec;
    // No field has been touched up to the end of parsing, so a missing or unparsable file leaves
    // earlier values alone.
    if (!fs::is_regular_file(path, ec))
        return;

    QelCommon::ConfigDictionary kv;
    try {
        kv = ConfigHandler::ParseConfig(std::string_view(path));
    } catch (...) {
        return;
    }
    // The root is read as the main server reads it: every value of
    // "root" and "rootpath" in file order, the last one standing.
    for (const auto& [key, values] : kv)
        if (EqualsNoCase(key, "root") || EqualsNoCase(key, "rootpath"))
            for (const std::string& v : values)
                ApplySiteRoot(v);
    // Replaces a name given before, by option or environment, with the file's own.
    SiteName = fs::path(path).filename().string();

    auto lookup = [&](std::initializer_list<std::string_view> keys) { return ConfigHandler::ParseConfig(kv, keys); };
    // Unlike --workers, a value of 1 or less in the file does set the count, to 1.
    if (const auto v = TryParseInt32(lookup({"aspnet.workers", "aspnet.workercount"})))
        WorkCount = std::max(std::min(*v, MaxWorkers()), 1);

    if (const std::string text = lookup({"aspnet.domains", "aspnet.domaincount"}); !text.empty()) {
        const std::string v = ToLower(Trim(text));
        // One more than the CPUs, kept within 4 to 32: 2 CPUs give 4, 8 give 9 and 64 give 32.
        if (v == "on" || v == "auto")
            DomainCount = std::clamp(_machine.CpuCount + 1, 4, 32);
        else if (const auto n = TryParseInt32(v))
            DomainCount = std::clamp(*n, 1, MaxWorkers());
        else
            DomainCount = 1;
    }
    // 40000 is cut to 28800, 100 stays, and 50 falls below the minimum and becomes 0 instead of
    // being raised to it.
    if (const auto v = TryParseInt32(lookup({"aspnet.maxcputime"})))
        MaxCpuTime = *v > kMaxCpuSeconds ? kMaxCpuSeconds : *v < kMinCpuSeconds ? 0 : *v;
    if (const auto v = QelCommon::ConfigText::TryParseInt64(lookup({"aspnet.maxmemory"}))) {
        // 80 percent of the machine's memory in MiB: 8192 MiB allow 6553. The minimum is applied
        // last and wins, so a machine with 100 MiB gets 96, not 80.
        const long ceiling = static_cast<long>(static_cast<double>(_machine.MemoryBytes) * 0.8 / 1024 / 1024);
        MaxMemory = static_cast<int>(std::max<long>(std::min(*v, ceiling), kMinMemoryMiB));
    }
    const std::string indexPage = lookup({"aspnet.indexpage"});
    if (std::string_view page = indexPage; !page.empty()) {
        // Strips leading dots, then slashes: ./index.aspx becomes index.aspx. The min turns npos
        // into the full length, so a value of dots alone ends up empty and is ignored.
        page.remove_prefix(std::min(page.find_first_not_of('.'), page.size()));
        page.remove_prefix(std::min(page.find_first_not_of('/'), page.size()));
        if (!page.empty())
            IndexPage = page;
    }
    if (const std::string user = lookup({"User", "AspNet.User"}); !user.empty())
        UserName = user;
    // Only false, no and off, in any letter case, turn it off; other non-empty text turns it on.
    if (const std::string keep = ToLower(lookup({"keep_alive", "keepalive"})); !keep.empty())
        KeepAlive = !(keep == "false" || keep == "no" || keep == "off");
}

void StartupArgs::NormaliseRoot()
{
    // Said once, by the manager; its workers come to the same verdict.
    auto warn = [this](const std::string& text) {
        if (_machine.Warn && ListenSocketFd == 0)
            _machine.Warn(text);
    };
    if (PhysicalPath.empty()) {
        // Never made into a path: an empty root would become the working
        // directory.
        NoRoot = true;
        warn("Warning: site " + SiteName + " has no root folder; every request is answered 404.");
        return;
    }
    std::string root = PhysicalPath;
    std::replace(root.begin(), root.end(), '\\', '/');
    fs::path p(root);
    if (!p.is_absolute())
        p = fs::path(_machine.WorkingDirectory) / p;
    // Folded without touching the disk: working directory /srv and root ../www/./a give /www/a,
    // which then gets its closing slash.
    root = p.lexically_normal().string();
    if (root.empty() || root.back() != '/')
        root += '/';
    // Stored before the checks below, so a refused root keeps its path; NoRoot tells whether it
    // may be used, not an empty PhysicalPath.
    PhysicalPath = root;
    std::error_code ec;
    if (!fs::is_directory(PhysicalPath, ec)) {
        NoRoot = true;
        warn("Warning: site " + SiteName + ": its root folder " + PhysicalPath +
             " does not exist; every request is answered 404.");
        return;
    }
    if (_machine.InstallRoot.empty())
        return;
    // A root over the installation's own folders would serve its site
    // files, logs and private keys: it is taken as no root at all.
    namespace Guard = QelCommon::DocumentRootGuard;
    const Guard::Verdict verdict = Guard::Judge(PhysicalPath, Guard::Of(_machine.InstallRoot));
    // A folder that cannot be resolved cannot be judged either, so it is refused like one that
    // overlaps.
    if (!verdict.Resolved || !verdict.Refusal.empty()) {
        NoRoot = true;
        warn("Warning: site " + SiteName + ": its root folder " + PhysicalPath + " " +
             (verdict.Resolved ? verdict.Refusal : std::string("cannot be resolved")) +
             "; every request is answered 404.");
    }
}

void StartupArgs::NormaliseVirtualPath() { VirtualPath = NormalVirtualPath(VirtualPath); }

std::string StartupArgs::NormalVirtualPath(std::string v)
{
    if (v.empty())
        v.assign(1, '/');
    std::replace(v.begin(), v.end(), '\\', '/');
    if (v.front() != '/')
        v.insert(v.begin(), '/');
    if (v.size() > 1 && v.back() == '/')
        v.pop_back();
    return v;
}

}  // namespace QelAspd
