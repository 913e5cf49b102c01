// The small hosting runtime that stands in for the platform's: one
// instance per application context, holding the application's paths, its
// web.config sections and the handlers it can run. Requests run inside the
// runtime's context. A request runs the
// handler of the first httpHandlers entry whose verbs and path match its
// file path; a request no entry claims is answered 404 by the runtime, or
// 405 (Allow: GET, HEAD) when its method is neither and it names an
// existing file. Nothing else is served: no static files.
#pragma once

#include "aspd/hosting/AppDomain.h"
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
        // The context the runtime serves; none for a runtime of the worker
        // itself (tests).
        std::weak_ptr<AppDomain> Domain;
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
    const LogSink& SystemLog() const noexcept { return _setup.SystemLog; }
    // The runtime's own names for an application's module directories:
    // the stand-in has none.
    static std::optional<std::vector<std::string>> BinDirectories() { return std::nullopt; }

    // The virtual path provider: a regular file under the application base.
    bool FileExists(std::string_view virtualPath) const;
    // An existing file a static-file handler could send: not web.config.
    bool IsServableFile(std::string_view virtualPath) const;

    void RegisterHandler(std::string type, HttpHandler handler);
    // The first entry whose verbs and path match; "*" matches every path.
    std::optional<HandlerEntry> FindHandler(std::string_view verb, std::string_view filePath) const;

    // Runs one request in the runtime's context; ends with the worker
    // request's EndOfRequest. A failure of the handler passes to the
    // caller, the request not ended.
    void ProcessRequest(SimpleWorkerRequest& wr);

    // Unloads the current context (nothing in the worker itself): its
    // unload notification follows on a thread of its own.
    static void UnloadAppDomain();

private:
    void Run(SimpleWorkerRequest& wr);

    Setup _setup;
    WebConfiguration _config;
    mutable std::mutex _lock;
    std::map<std::string, HttpHandler, std::less<>> _handlers;
};

// The built-in handlers a web.config may map by type name.
namespace BuiltInHandlers {
inline constexpr std::string_view EchoType = "EchoHandler";
inline constexpr std::string_view StatusType = "StatusHandler";
inline constexpr std::string_view SlowType = "SlowHandler";
inline constexpr std::string_view UnloadType = "UnloadHandler";
inline constexpr std::string_view RecordType = "RecordHandler";
// A slow request sleeps at most this long.
inline constexpr int kMaxSlowMsec = 30000;

void Echo(HttpContext& context);
void Status(HttpContext& context);
void Slow(HttpContext& context);
// Unloads the request's context, then answers with its id.
void Unload(HttpContext& context);
// Writes one system-log line naming the context, verb and path.
void Record(HttpContext& context);
}  // namespace BuiltInHandlers

}  // namespace QelAspd::Hosting
