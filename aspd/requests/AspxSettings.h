// The settings of one application context: what the worker's start-up
// resolved for the site, and the intake's waits and limits (tests shorten
// them). Every context has its own copy; nothing here is process-wide.
#pragma once

#include "aspd/requests/EntityReaders.h"

#include <functional>
#include <string>

namespace QelAspd::AspxCore {

using LogSink = std::function<void(const std::string&)>;

struct IntakeLimits {
    // Wait for a head's first byte; a connection that sends nothing in
    // that time is closed without a reply.
    int FirstReceiveMsec = 20000;
    // From its first byte the head must be whole within the head deadline
    // (408 otherwise); the body must keep the minimum rate after its grace
    // period (408 while nothing was answered).
    QelCommon::RequestTimeoutLimits Timeouts;
    // A head not complete once more than this many bytes arrived is refused.
    int MaxHeadBytes = 15871;
    int Error400SendMsec = 3000;
    // The socket's waits once the request is handed to the application.
    int RequestSendMsec = 10000;
    int RequestReceiveMsec = 5000;
    // Requests are admitted while fewer than this many are in flight; a
    // connection is accepted while fewer than this many are served (heads
    // being read and requests in flight).
    int MaxInFlight = 2049;
};

// What the worker gives a host it creates; the rest comes from the
// host's context and from Configure.
struct HostOptions {
    IntakeLimits Limits;
    // The site has no root folder (none given, or it does not exist): every
    // request is answered 404 and nothing of the application is run.
    bool NoRoot = false;
    // One system-log line; never throws.
    LogSink SystemLog;
};

struct ApplicationSettings {
    // The host's context; 0 for a host made in the worker itself.
    int ContextId = 0;
    std::string SiteName;
    // Beginning with '/', no trailing '/' unless it is "/".
    std::string VirtualPath = "/";
    // Absolute, ending with '/'.
    std::string PhysicalPath;
    std::string DefaultPage;
    bool HostAtQel = false;
    bool KeepAlive = true;
    bool NoRoot = false;
    IntakeLimits Limits;
    // One system-log line; never throws.
    LogSink SystemLog;
};

}  // namespace QelAspd::AspxCore
