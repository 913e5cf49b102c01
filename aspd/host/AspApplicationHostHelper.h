// The worker's list of application contexts: it creates the configured
// number, each warming up on a thread of its own and accepting on its own
// duplicate of the site's listening descriptor; it learns through each
// context's broker when one unloads and, from the worker's control loop,
// replaces it once 3 s have passed since (one per check); at shutdown it
// unloads them all and replaces nothing more.
//
// Lock order: the list lock is taken by the control loop (which creates
// contexts under it) and by the unload reports; a report arrives on its
// context's notification thread, never on a thread that holds the lock.
// Contexts are let go of outside the lock: a context's end waits for its
// notification, which may be waiting for the lock.
#pragma once

#include "aspd/host/IWorkerHost.h"
#include "aspd/requests/AspxSettings.h"
#include "aspd/requests/IAspxApplicationHost.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace QelAspd {

class AspApplicationHostHelper final : public IWorkerHost,
                                       public std::enable_shared_from_this<AspApplicationHostHelper> {
public:
    // An unloaded context is replaced by the first check this long after
    // its report.
    static constexpr long kReplaceAfterMs = 3000;
    // Test knob for the intake's waits and the admission limit, read once
    // (and removed from the environment): "first=MS,head=MS,headmax=MS,
    // headbytes=N,body=MS,rate=N,inflight=N", any subset: the wait for a
    // head's first byte, the head deadline's start, ceiling and bytes per
    // extra second, the body's grace period and minimum bytes per second,
    // the admission limit. (Not a QEL_ASPD_ variable: the manager
    // passes those to its workers only as it sets them.)
    static constexpr const char* LimitsVariable = "QEL_WORKER_LIMITS";

    struct AppHostInfo {
        int DomainId = 0;
        std::shared_ptr<AspxCore::IAspxApplicationHost> AspHost;
        std::shared_ptr<AspxCore::IBroker> Broker;
        // Monotonic milliseconds of the context's unload report; none
        // while it has not reported.
        std::optional<long> UnloadTimeTicks;
    };

    // What the list reads and writes besides its contexts; the real ones
    // by default.
    struct Environment {
        std::function<long()> NowTicks;  // monotonic milliseconds
        AspxCore::LogSink SystemLog;
        AspxCore::IntakeLimits Limits;

        // The limits from LimitsVariable.
        static Environment Current();
    };

    static std::shared_ptr<AspApplicationHostHelper> Create(Environment environment = Environment::Current());
    ~AspApplicationHostHelper() override;

    // Stores the settings: a root is required and gets a trailing '/';
    // the virtual path is normalised; fewer than 1 context counts as 1.
    void Init(const std::string& site_name, const std::string& vpath, const std::string& root, int listen_fd,
              const std::string& defaultPage, bool hostAtQel, bool keep_alive, int domains,
              const std::string& workerDirectory);
    void Init(const WorkerHostSettings& settings) override;
    // Creates the configured contexts; what fails passes to the caller.
    void Start() override;
    // Creates and configures one context (not yet accepting).
    AppHostInfo CreateAspNetHost();
    // A context's broker: it unloads.
    void OnAppHostUnload(int domainId);
    // Replaces the first context that reported its unload at least
    // kReplaceAfterMs ago; what fails passes to the caller.
    void CheckAppDomainUnload() override;
    // Once: nothing more is replaced, every context is asked to unload.
    void Unload() override;
    void StopAccepting() override;
    int InFlight() const override;
    // Requests in flight over all contexts.
    int AspWorkingCount() const;

    // The ids of the listed contexts, in order, with their unload marks.
    std::vector<std::pair<int, bool>> Contexts() const;
    // The listed hosts, taken under the lock and used outside it.
    std::vector<std::shared_ptr<AspxCore::IAspxApplicationHost>> Hosts() const;
    // The limits with the knob's values applied.
    static AspxCore::IntakeLimits ParseLimits(std::string_view text);

private:
    explicit AspApplicationHostHelper(Environment environment);
    // Under the list lock: create, warm up, accept, list. The new id.
    int StartOne();
    void StartWarmUp(const std::shared_ptr<AspxCore::IAspxApplicationHost>& host);
    // A count summed over the listed hosts, under the lock.
    int Sum(int (AspxCore::IAspxApplicationHost::*count)() const) const;
    void Log(const std::string& text) const;

    struct WarmUp {
        std::thread Thread;
        std::shared_ptr<std::atomic<bool>> Done;
    };

    const Environment _env;
    std::string _siteName;
    std::string _virtualPath = "/";
    bool _noRoot = false;
    std::string _root;
    int _listenFd = -1;
    std::string _defaultPage;
    bool _hostAtQel = false;
    bool _keepAlive = true;
    int _domains = 1;
    std::string _workerDirectory;

    mutable std::mutex _lock;
    std::vector<AppHostInfo> _list;
    std::vector<WarmUp> _warmUps;
    std::atomic<bool> _unloadAll{false};
};

}  // namespace QelAspd
