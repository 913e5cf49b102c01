// What all worker requests of one application context share: the
// context's settings as the requests read them, the response settings
// from web.config, the connection counter and the path caches.
#pragma once

#include "aspd/hosting/HttpRuntime.h"
#include "aspd/requests/AspNetMapPathCache.h"
#include "aspd/requests/AspxSettings.h"
#include "aspd/requests/DefaultPage.h"
#include "aspd/requests/Paths.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace QelAspd::AspxCore {

struct WorkerRequestShared {
    explicit WorkerRequestShared(Hosting::HttpRuntime& runtime, DefaultPage::Clock clock = {})
        : Runtime(runtime), PathsCache(runtime), DefaultPages(std::move(clock))
    {
    }

    Hosting::HttpRuntime& Runtime;
    // The site lets responses keep their connection.
    bool KeepAlive = true;
    std::string AppVirtualPath = "/";
    std::string AppPhysicalPath;
    std::string ServerSoftware;
    // "; charset=" and the web name of the response encoding.
    std::string CharsetSuffix = "; charset=utf-8";
    // web.config shows error details (custom errors Off).
    bool ShowErrorDetails = false;
    // Custom response headers from web.config, name to value.
    std::map<std::string, std::string> CustomHeaders;
    QelCommon::RequestTimeoutLimits BodyTimeouts;
    LogSink SystemLog;
    std::atomic<int64_t> ConnectionId{0};
    Paths PathsCache;
    DefaultPage DefaultPages;
    AspNetMapPathCache MapPathCache;
};

}  // namespace QelAspd::AspxCore
