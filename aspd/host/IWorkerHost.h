// What a worker process asks of the code that hosts the site's
// applications: the application domains that accept on the site's socket
// and serve its requests. The worker's life (privileges, control loop,
// recycling, drain) stays in MainWorker; everything about requests lives
// behind this interface.
#pragma once

#include <memory>
#include <string>

namespace QelAspd {

struct WorkerHostSettings {
    std::string SiteName;
    std::string VirtualPath;
    std::string PhysicalPath;
    // The inherited listening descriptor; the host accepts on duplicates.
    int ListenFd = -1;
    std::string IndexPage;
    bool HostAtQel = false;
    bool KeepAlive = true;
    int DomainCount = 1;
    // This worker's own temporary directory (empty when it has none, and
    // then no domain can be made): each domain gets a directory of its own
    // below it. The site id that names the domains and the directory
    // above it is WorkerTempDir::SiteId.
    std::string TempDirectory;
};

class IWorkerHost {
public:
    virtual ~IWorkerHost() = default;

    // Stores the settings; nothing accepts yet.
    virtual void Init(const WorkerHostSettings& settings) = 0;
    // Creates the domains; they accept from now on. Throws when none can.
    virtual void Start() = 0;
    // Every domain stops taking connections; those already taken go on.
    // Connections still waiting stay in the shared backlog.
    virtual void StopAccepting() = 0;
    // Replaces a domain that unloaded itself (about every 1.5 s).
    virtual void CheckAppDomainUnload() = 0;
    // Connections accepted and not yet closed, over all domains.
    virtual int InFlight() const = 0;
    // Unloads every domain at shutdown; what is still running is cut.
    virtual void Unload() = 0;
};

// The host the worker runs: its list of application contexts.
std::shared_ptr<IWorkerHost> CreateWorkerHost();

}  // namespace QelAspd
