// The worker host: the site's application context (id 1; 0 is the worker
// itself) accepting on a duplicate of the listening descriptor and serving
// requests through the hosting runtime.
#pragma once

#include "aspd/AspNetApplicationHost.h"
#include "aspd/IWorkerHost.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace QelAspd {

class AspxWorkerHost final : public IWorkerHost {
public:
    // Test knob for the intake's waits and the admission limit, read once
    // when the host starts (and removed from the environment):
    // "first=MS,next=MS,body=MS,inflight=N", any subset. (Not a QEL_ASPD_
    // variable: the manager passes those to its workers only as it sets them.)
    static constexpr const char* LimitsVariable = "QEL_WORKER_LIMITS";

    ~AspxWorkerHost() override;

    void Init(const WorkerHostSettings& settings) override;
    void Start() override;
    void StopAccepting() override;
    void CheckAppDomainUnload() override {}
    int InFlight() const override;
    void Unload() override;

    // The limits with the knob's values applied; unknown keys and bad
    // numbers are ignored.
    static AspxCore::IntakeLimits ParseLimits(std::string_view text);

private:
    WorkerHostSettings _settings;
    mutable std::mutex _lock;
    std::shared_ptr<AspxCore::AspNetApplicationHost> _context;
};

}  // namespace QelAspd
