/*
 * Turns a site name and a physical directory into an application host inside a context of its own.
 * Paths and the configuration file are settled first, then a temporary directory is made, and the
 * context is created from them. Its data items are filled in next, and only then does code run
 * inside it: first the hosting environment, which reads the set-up back from the current context,
 * then the factory of the host. The lock for creating directories is the one piece of state shared
 * between calls.
 */
#include "aspd/host/QelWebApplicationHost.h"

#include "aspd/base/WorkerTempDir.h"
#include "aspd/host/AspNetApplicationHost.h"
#include "aspd/hosting/AppDomain.h"
#include "aspd/hosting/HostingEnvironment.h"
#include "aspd/hosting/HttpRuntime.h"
#include "aspd/hosting/WebConfiguration.h"
#include "common/ConfigText.h"
#include "common/Libc.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>

namespace QelAspd {

namespace fs = std::filesystem;
namespace Text = QelCommon::ConfigText;
using Hosting::AppDomain;
namespace DataKeys = Hosting::DataKeys;

namespace {

std::mutex g_createDirectoryLock;

// An empty path turns into "/", the file system's root, so callers for whom empty means "none"
// test for it before they call.
std::string WithSlash(std::string path)
{
    if (path.empty() || path.back() != '/')
        path += '/';
    return path;
}

// Uses the error-code form, so a missing or unreadable path simply counts as no directory instead
// of raising. Links are followed.
bool IsDirectory(const std::string& path)
{
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The application's module directory below base.
std::string ModuleDirectory(const std::string& base)
{
    // The order decides when several spellings exist side by side: with both "Bin" and "BIN"
    // present, "Bin" is taken.
    for (const std::string_view name : QelWebApplicationHost::kBinNames)
        if (IsDirectory(base + std::string(name)))
            return base + std::string(name);
    if (const auto runtimeNames = QelWebApplicationHost::GetHttpApplicationBinDirs()) {
        for (const std::string& name : *runtimeNames) {
            // Names already tried above are skipped, and so is an empty one, which would make base
            // itself the module directory.
            const bool ours = std::find(QelWebApplicationHost::kBinNames.begin(), QelWebApplicationHost::kBinNames.end(),
                                        name) != QelWebApplicationHost::kBinNames.end();
            if (!ours && !name.empty() && IsDirectory(base + name))
                return base + name;
        }
    }
    // Nothing was found, so the result is base + "bin", a path that need not exist. The caller
    // tests it again before searching there.
    return base + std::string(QelWebApplicationHost::kBinNames.front());
}

// A new directory of its own below the worker's directory (0700).
std::string MakeContextDirectory(const std::string& workerDirectory)
{
    if (workerDirectory.empty())
        throw std::runtime_error("QelAspd: the worker has no temporary directory for its application contexts.");
    // mkdtemp creates just the last component, so the worker's directory has to exist before it is
    // called.
    QelWebApplicationHost::CreateDirectory(workerDirectory);
    // mkdtemp overwrites the six X in place, so this must be a writable string; afterwards it
    // holds the real name. For "/tmp/w" the template is "/tmp/w/ctx-XXXXXX".
    std::string templ = WithSlash(workerDirectory) + std::string(QelWebApplicationHost::kContextDirPrefix) + "XXXXXX";
    if (!::mkdtemp(templ.data()))
        throw std::system_error(errno, std::generic_category(),
                                "QelAspd: cannot create a context directory in " + workerDirectory);
    return templ;
}

std::string InstallDirectory()
{
    const auto exe = QelCommon::Libc::ReadLink("/proc/self/exe");
    return exe ? WithSlash(fs::path(*exe).parent_path().string()) : std::string();
}

}  // namespace

std::shared_ptr<AspxCore::IAspxApplicationHost> QelWebApplicationHost::CreateApplicationHost(
    const std::string& siteName, const std::string& virtualDir, const std::string& physicalDir, const Options& options)
{
    if (physicalDir.empty())
        throw std::invalid_argument("QelAspd: the application's physical directory must be given.");
    if (siteName.empty())
        throw std::invalid_argument("QelAspd: the site name must be given.");
    const std::string siteId = WorkerTempDir::SiteId(siteName);
    // A relative directory is resolved against the current working directory here, once. The
    // closing slash lets everything below append names directly.
    const std::string appBase = WithSlash(fs::absolute(physicalDir).string());
    const std::string vpath = Text::Trim(virtualDir).empty() ? std::string(1, '/') : virtualDir;

    const std::string moduleDir = ModuleDirectory(appBase);
    // The application base is searched first, then the module directory. If neither has a file,
    // the set-up still names web.config in the base, so ConfigurationFile is never empty.
    std::string configFile = FindWebConfig(appBase);
    if (configFile.empty() && IsDirectory(moduleDir))
        configFile = FindWebConfig(moduleDir);
    if (configFile.empty())
        configFile = appBase + std::string(kWebConfigName);

    // Made only after the arguments and paths are settled, so a call rejected above leaves nothing
    // on disk.
    const std::string tempDir = MakeContextDirectory(options.WorkerDirectory);
    std::shared_ptr<AppDomain> domain;
    try {
        Hosting::AppDomainSetup setup;
        setup.ApplicationName = siteId;
        setup.ApplicationBase = appBase;
        setup.PrivateBinPath = moduleDir;
        setup.PrivateBinPathProbe = "*";
        setup.ConfigurationFile = configFile;
        setup.DisallowCodeDownload = true;
        // CreateDomain adds one more level for the dynamic directory, named after ApplicationName:
        // tempDir, then the site id.
        setup.DynamicBase = tempDir;
        setup.CachePath = tempDir;
        setup.LoaderOptimization = Hosting::LoaderOptimization::MultiDomain;
        domain = AppDomain::CreateDomain(siteId, std::move(setup));
    } catch (...) {
        // No context exists yet whose destructor would remove the directory, so it is removed
        // here. Once CreateDomain has returned, that duty lies with the context.
        WorkerTempDir::RemoveTree(tempDir);
        throw;
    }

    const std::string dataDir = appBase + "App_Data";
    // The values are wrapped as std::string on purpose: GetDataText matches that exact type and
    // would report a bare literal, stored as const char*, as absent.
    domain->SetData(DataKeys::AppDomain, std::string("*"));
    domain->SetData(DataKeys::AppPath, appBase);
    domain->SetData(DataKeys::AppVPath, vpath);
    domain->SetData(DataKeys::AppId, siteId);
    domain->SetData(DataKeys::DomainId, siteId);
    domain->SetData(DataKeys::HostingVirtualPath, vpath);
    domain->SetData(DataKeys::HostingInstallDir, InstallDirectory());
    domain->SetData(DataKeys::AppDataPath, dataDir);
    domain->SetData(DataKeys::DataDirectory, dataDir);
    domain->SetData(DataKeys::HostedApplication, std::string("yes"));

    // Runs before the host is made, so the host's factory already finds the shadow-copy settings
    // and the hosted flag in place.
    domain->DoCallBack(&QelWebApplicationHost::SetHostingEnvironment);
    const AspxCore::HostOptions hostOptions = options.Host;
    return domain->CreateInstance<AspxCore::IAspxApplicationHost>(
        [&] { return AspxCore::AspNetApplicationHost::Create(hostOptions); });
}

std::string QelWebApplicationHost::FindWebConfig(const std::string& dir)
{
    if (dir.empty() || !IsDirectory(dir))
        return "";
    const std::string base = WithSlash(dir);
    std::error_code ec;
    if (fs::is_regular_file(base + std::string(kWebConfigName), ec))
        return base + std::string(kWebConfigName);
    std::vector<std::string> names;
    // An error while opening or reading the directory ends the scan quietly, and the names
    // gathered so far decide.
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::error_code fileError;
        if (Text::EqualsNoCase(name, kWebConfigName) && fs::is_regular_file(it->path(), fileError))
            names.push_back(std::move(name));
    }
    if (names.empty())
        return "";
    // Directory order is not defined, so the smallest name is taken to give the same answer each
    // time. Capitals sort first: "WEB.CONFIG" comes before "Web.config".
    return base + *std::min_element(names.begin(), names.end());
}

bool QelWebApplicationHost::CreateDirectory(const std::string& path)
{
    std::lock_guard lock(g_createDirectoryLock);
    if (path.empty())
        throw std::invalid_argument("QelAspd: no directory to create.");
    std::string prefix;
    const fs::path target(path);
    for (const auto& part : target) {
        // Rebuilds the path one component at a time: "/a/b" gives "/", "/a" and "/a/b", while
        // "a/b" gives "a" and "a/b".
        prefix = prefix.empty() || prefix == "/" ? prefix + part.string() : prefix + "/" + part.string();
        // The root needs no mkdir, and a trailing slash yields an empty last part whose directory
        // was handled in the step before.
        if (prefix == "/" || part.empty())
            continue;
        // Tries to create first and looks afterwards, so a directory that another process makes in
        // the meantime is no error.
        if (::mkdir(prefix.c_str(), 0700) == 0)
            continue;
        const int error = errno;
        struct stat st {};
        if (error != EEXIST)
            throw fs::filesystem_error("QelAspd: cannot create the directory", prefix,
                                       std::error_code(error, std::generic_category()));
        // stat follows links, so a link to a directory is accepted as a component of the path.
        if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw fs::filesystem_error("QelAspd: not a directory", prefix,
                                       std::error_code(ENOTDIR, std::generic_category()));
    }
    return true;
}

std::optional<std::vector<std::string>> QelWebApplicationHost::GetHttpApplicationBinDirs()
{
    return Hosting::HttpRuntime::BinDirectories();
}

void QelWebApplicationHost::SetHostingEnvironment()
{
    const auto domain = AppDomain::CurrentDomain();
    if (!domain)
        throw std::logic_error("QelAspd: the hosting environment is set inside an application context.");
    // This is a copy: the setters called below change the context's own set-up, not this one.
    const Hosting::AppDomainSetup setup = domain->SetupInformation();
    // The runtime reads the same file again and reports what is wrong
    // with it; here a broken file just counts as having no section.
    const auto config = Hosting::WebConfiguration::Load(setup.ConfigurationFile, nullptr);
    if (config.ShadowCopyBinAssemblies.value_or(true)) {
        domain->SetShadowCopyFiles();
        domain->SetShadowCopyPath(setup.PrivateBinPath);
    }
    // Made here on first use; later calls in the same context get this same object, and so see the
    // values set below.
    const auto environment = domain->Statics<Hosting::HostingEnvironment>();
    environment->IsHosted = true;
    environment->SiteName = environment->ApplicationID();
}

}  // namespace QelAspd
