// The host of one application context, made inside it: what the worker
// drives (configure, accept, warm up, unload, count) and what each worker
// request talks to. It owns its context and everything the context keeps:
// the runtime with its web.config, the state the worker requests share, the
// intake with its pools and the acceptor; the admission count and the
// unloading flag are the context's statics. Several contexts may live in
// one process; none shares state with another. A host made outside a
// context (in the worker itself) can neither be configured nor accept.
#pragma once

#include "aspd/host/AspNetApplicationHostExt.h"
#include "aspd/hosting/HttpRuntime.h"
#include "aspd/requests/AspNetAcceptor.h"
#include "aspd/requests/AspxSettings.h"
#include "aspd/requests/IAspxApplicationHost.h"
#include "aspd/requests/RequestPreprocessor.h"
#include "aspd/requests/WorkerRequestShared.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace QelAspd::AspxCore {

class AspNetApplicationHost final : public IAspxApplicationHost,
                                    public IAspxApplicationHostIn,
                                    public std::enable_shared_from_this<AspNetApplicationHost> {
public:
    // 67 bytes: the context is unloading.
    static constexpr std::string_view UnloadingReply =
        "HTTP/1.1 500 Server error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // Pool threads beyond the admission limit, so that admitted requests
    // never wait for a thread and refused ones still get their answer.
    static constexpr int kThreadHeadroom = 64;

    static constexpr std::string_view OutsideContextMessage =
        "The application host must run in an application context.";

    // Builds the host in the current context: reads the context's paths
    // and web.config once, prepares the intake. Accepting starts with
    // StartAccept. Outside a context the host is inert.
    static std::shared_ptr<AspNetApplicationHost> Create(HostOptions options);
    ~AspNetApplicationHost() override;

    // ---- the worker's side ----
    // Both raise std::logic_error outside a context.
    void Configure(const std::string& siteName, std::shared_ptr<IBroker> broker, const std::string& defaultPage,
                   bool host_qel, bool keepAlive) override;
    // Accepts on fd, a duplicate of the listening descriptor, which the
    // context owns once the call returns. While it accepts already, a call
    // changes nothing (fd is closed); after StopAccepting it accepts again.
    void StartAccept(int fd) override;
    void UnLoadAppDomain() override;
    // One request for the application's first existing warm-up page, its
    // output dropped; failures are swallowed.
    void Preheating() override;
    std::string SiteName() const override;
    int AspWorkingCount() const override { return _ext ? _ext->AspWorkingCount() : 0; }
    int DomainId() const override { return _settings.ContextId; }
    void StopAccepting() override;
    int OpenConnections() const override { return _intake ? _intake->OpenConnections() : 0; }

    // ---- the worker request's side ----
    std::string Path() const override { return _settings.PhysicalPath; }
    std::string VPath() const override { return _settings.VirtualPath; }
    void RequestCompleted(const std::shared_ptr<RequestData>& reqdata, bool isKeep) override;
    int64_t NowTimeStampMsec() const override;
    bool HostAtQel() const override;
    WorkerRequestShared& Shared() override { return *_shared; }

    // ---- requests ----
    // Admission: the intake's callback.
    void ProcessRequest(std::shared_ptr<RequestData> rdt);
    void CallRequestWorker(std::shared_ptr<RequestData> rdt);
    void RequestWorkerProcess(std::shared_ptr<RequestData> rdt);
    // The context unloads: stop accepting (once).
    void OnHostDomainUnload();
    bool IsUnloading() const noexcept { return _ext && _ext->IsUnloading(); }

    // None for a host made outside a context.
    const std::shared_ptr<Hosting::AppDomain>& Domain() const noexcept { return _domain; }
    Hosting::HttpRuntime& Runtime() noexcept { return *_runtime; }
    RequestPreprocessor& Intake() noexcept { return *_intake; }
    const ApplicationSettings& Settings() const noexcept { return _settings; }

    static void SendHttp500(int sckFd);
    // web.config: the response encoding's web name (none when unset) and
    // the custom response headers (none when the file names none).
    std::optional<std::string> GetResponseEncodingFromWebConfig() const;
    std::optional<std::map<std::string, std::string>> GetCustomHeadersFromWebConfig() const;

private:
    explicit AspNetApplicationHost(ApplicationSettings settings);
    void Init(std::shared_ptr<Hosting::AppDomain> domain);
    void RequireContext() const;
    // A fixed answer, then the end of the connection.
    void SendCanned(const std::shared_ptr<RequestData>& rdt, std::span<const uint8_t> answer);
    void WriteSysLog(const std::string& line) const;

    // First, so that it goes last: everything below belongs to it.
    std::shared_ptr<Hosting::AppDomain> _domain;
    std::shared_ptr<AspNetApplicationHostExt> _ext;
    ApplicationSettings _settings;
    std::atomic<bool> _mUnloading{false};
    bool _have_favicon = true;
    std::unique_ptr<Hosting::HttpRuntime> _runtime;
    std::unique_ptr<WorkerRequestShared> _shared;
    std::shared_ptr<RequestPreprocessor> _intake;
    std::unique_ptr<AspNetAcceptor> _acceptor;
    // Pool threads this context counts on (its admission limit).
    size_t _reservedThreads = 0;
};

}  // namespace QelAspd::AspxCore
