// The worker host until the application domains exist: DomainCount
// acceptors on duplicates of the site's listening socket, and for each
// connection, on the general pool, one blocking read of the request head
// answered with 503 and the worker's pid as the body. It shows that the
// site's socket, the workers and their supervision work end to end.
#pragma once

#include "aspd/IWorkerHost.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QelNetEngine {
class SocketAcceptorBase;
}

namespace QelAspd {

class StandInWorkerHost final : public IWorkerHost {
public:
    static constexpr std::size_t kHeadLimit = 16384;
    static constexpr int kHeadTimeoutMs = 20000;

    explicit StandInWorkerHost(int headTimeoutMs = kHeadTimeoutMs);
    ~StandInWorkerHost() override;

    void Init(const WorkerHostSettings& settings) override;
    void Start() override;
    void StopAccepting() override;
    void CheckAppDomainUnload() override {}
    int InFlight() const override;
    void Unload() override;

    // The answer to every request.
    static std::string Response(int pid);

    struct Shared;

private:
    WorkerHostSettings _settings;
    std::shared_ptr<Shared> _shared;
    std::mutex _lock;
    std::vector<std::shared_ptr<QelNetEngine::SocketAcceptorBase>> _acceptors;
};

}  // namespace QelAspd
