// The two faces of the host object of one application context: the one
// the worker's main side drives (configure, accept, unload, count) and the
// one each worker request talks to (paths, completion, the context's
// shared state).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace QelAspd::AspxCore {

class RequestData;
struct WorkerRequestShared;

// Told when a context starts unloading.
class IBroker {
public:
    virtual ~IBroker() = default;
    virtual void ApplicationUnloaded(int domainid) = 0;
};

class IAspxApplicationHost {
public:
    virtual ~IAspxApplicationHost() = default;
    virtual void Configure(const std::string& siteName, std::shared_ptr<IBroker> broker,
                           const std::string& defaultPage, bool host_qel, bool keepAlive) = 0;
    virtual void UnLoadAppDomain() = 0;
    virtual void StartAccept(int fd) = 0;
    virtual void Preheating() = 0;
    virtual std::string SiteName() const = 0;
    virtual int AspWorkingCount() const = 0;
    virtual int DomainId() const = 0;
    // Stops taking connections; those taken go on (the worker's drain).
    virtual void StopAccepting() = 0;
    // Connections taken and not yet closed.
    virtual int OpenConnections() const = 0;
};

class IAspxApplicationHostIn {
public:
    virtual ~IAspxApplicationHostIn() = default;
    // The application base, ending with '/'.
    virtual std::string Path() const = 0;
    virtual std::string VPath() const = 0;
    virtual std::string SiteName() const = 0;
    // Ends one connection: the socket is closed whatever isKeep says.
    virtual void RequestCompleted(const std::shared_ptr<RequestData>& reqdata, bool isKeep) = 0;
    virtual int64_t NowTimeStampMsec() const = 0;
    virtual bool HostAtQel() const = 0;
    virtual WorkerRequestShared& Shared() = 0;
};

}  // namespace QelAspd::AspxCore
