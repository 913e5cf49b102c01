// The small hosting runtime that stands in for the platform's: one
// instance per application context, holding the application's paths, its
// web.config sections and the handlers it can run. A request runs the
// handler of the first httpHandlers entry whose verbs and path match its
// file path; a request no entry claims is answered 404 by the runtime.
// Nothing else is served: no static files.
#pragma once

#include "aspd/hosting/HttpContext.h"
#include "aspd/hosting/SimpleWorkerRequest.h"
#include "aspd/hosting/WebConfiguration.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace QelAspd::Hosting {

using HttpHandler = std::function<void(HttpContext&)>;

class HttpRuntime {
public:
    using LogSink = WebConfiguration::LogSink;

    struct Setup {
        int DomainId = 1;
        // Absolute, ending with '/'.
        std::string AppPath;
        std::string AppVirtualPath = "/";
        // The web.config path; it need not exist.
        std::string ConfigurationFile;
        LogSink SystemLog;
    };

    // Reads the configuration once and registers the built-in handlers.
    explicit HttpRuntime(Setup setup);
    HttpRuntime(const HttpRuntime&) = delete;
    HttpRuntime& operator=(const HttpRuntime&) = delete;

    int DomainId() const noexcept { return _setup.DomainId; }
    const std::string& AppDomainAppPath() const noexcept { return _setup.AppPath; }
    const std::string& AppDomainAppVirtualPath() const noexcept { return _setup.AppVirtualPath; }
    const std::string& ConfigurationFile() const noexcept { return _setup.ConfigurationFile; }
    const WebConfiguration& Configuration() const noexcept { return _config; }

    // The virtual path provider: a regular file under the application base.
    bool FileExists(std::string_view virtualPath) const;

    void RegisterHandler(std::string type, HttpHandler handler);
    // The first entry whose verbs and path match; "*" matches every path.
    std::optional<HandlerEntry> FindHandler(std::string_view verb, std::string_view filePath) const;

    // Runs one request; ends with the worker request's EndOfRequest. A
    // failure of the handler passes to the caller, the request not ended.
    void ProcessRequest(SimpleWorkerRequest& wr);

    // The context's unload: the callbacks run once, on the first call.
    void OnUnload(std::function<void()> callback);
    void UnloadAppDomain();
    bool IsUnloading() const noexcept { return _unloading.load(); }

private:
    Setup _setup;
    WebConfiguration _config;
    mutable std::mutex _lock;
    std::map<std::string, HttpHandler, std::less<>> _handlers;
    std::vector<std::function<void()>> _unloadCallbacks;
    std::atomic<bool> _unloading{false};
};

// The built-in handlers a web.config may map by type name.
namespace BuiltInHandlers {
inline constexpr std::string_view EchoType = "EchoHandler";
inline constexpr std::string_view StatusType = "StatusHandler";
inline constexpr std::string_view SlowType = "SlowHandler";
// A slow request sleeps at most this long.
inline constexpr int kMaxSlowMsec = 30000;

void Echo(HttpContext& context);
void Status(HttpContext& context);
void Slow(HttpContext& context);
}  // namespace BuiltInHandlers

}  // namespace QelAspd::Hosting
