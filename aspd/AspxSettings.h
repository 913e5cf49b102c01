// The settings of one application context: what the worker's start-up
// resolved for the site, and the intake's waits and limits (tests shorten
// them). Every context has its own copy; nothing here is process-wide.
#pragma once

#include "aspd/EntityReaders.h"

#include <functional>
#include <string>

namespace QelAspd::AspxCore {

using LogSink = std::function<void(const std::string&)>;

struct IntakeLimits {
    // Receive waits of the head reader: for the first bytes, then between
    // later reads.
    int FirstReceiveMsec = 20000;
    int NextReceiveMsec = 8000;
    // A head not complete once more than this many bytes arrived is refused.
    int MaxHeadBytes = 15871;
    int Error400SendMsec = 3000;
    // The socket's waits once the request is handed to the application.
    int RequestSendMsec = 10000;
    int RequestReceiveMsec = 5000;
    EntityReaderTimeouts Body;
    // Requests are admitted while fewer than this many are in flight.
    int MaxInFlight = 2049;
};

// What the worker gives a host it creates; the rest comes from the
// host's context and from Configure.
struct HostOptions {
    IntakeLimits Limits;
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
    IntakeLimits Limits;
    // One system-log line; never throws.
    LogSink SystemLog;
};

}  // namespace QelAspd::AspxCore
