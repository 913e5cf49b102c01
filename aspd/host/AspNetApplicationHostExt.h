// The statics of one application context (one set per context, made on
// first use inside it): the host registered there, the worker's broker, the
// unloading flag and the count of requests in flight. They follow the
// context's unload notification: the flag is set, the host stops
// accepting and the broker tells the worker, once.
#pragma once

#include "aspd/requests/AspxSettings.h"
#include "aspd/requests/IAspxApplicationHost.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace QelAspd::Hosting {
class AppDomain;
}

namespace QelAspd::AspxCore {

class AspNetApplicationHost;

class AspNetApplicationHostExt {
public:
    explicit AspNetApplicationHostExt(Hosting::AppDomain& domain);
    ~AspNetApplicationHostExt();
    AspNetApplicationHostExt(const AspNetApplicationHostExt&) = delete;
    AspNetApplicationHostExt& operator=(const AspNetApplicationHostExt&) = delete;

    // The current context's statics; none in the worker itself.
    static std::shared_ptr<AspNetApplicationHostExt> Current();

    // Registers host; a context that had one already gets a warning.
    void Init(const std::shared_ptr<AspNetApplicationHost>& host, const LogSink& log);
    // Keeps the first broker given.
    void SetBroker(std::shared_ptr<IBroker> broker);
    // Asks the runtime to unload the context, unless it is unloading.
    void UnLoadAppDomain();
    // The context's unload notification (once).
    void OnHostDomainUnload();

    int AspWorkingCount() const noexcept { return _inFlight.load(); }
    std::atomic<int>& InFlight() noexcept { return _inFlight; }
    bool IsUnloading() const noexcept { return _unloading.load(); }
    int DomainId() const noexcept { return _domainId; }

private:
    // Reached only while the context lives (its host or its notification
    // holds it); the destructor may run after it.
    Hosting::AppDomain& _domain;
    std::weak_ptr<Hosting::AppDomain> _domainRef;
    const int _domainId;
    mutable std::mutex _lock;
    std::weak_ptr<AspNetApplicationHost> _host;
    std::shared_ptr<IBroker> _broker;
    int _unloadToken = 0;
    std::atomic<bool> _unloading{false};
    std::atomic<int> _inFlight{0};
};

}  // namespace QelAspd::AspxCore
