// The daemon's service configuration: an XML file naming at most one
// service, the session-state service, with its socket path and the time-out
// of its items:
//
//   <stated>
//     <service type="session-state" socket="state.sock" timeout="1200"
//              limit="256M" idle="60"/>
//   </stated>
//
// socket: the unix socket's path; a relative one is taken from the
// configuration file's directory. timeout: seconds an item lives after its
// last set or get (1 to 31536000, default 1200). limit: the bytes the items
// may take, each counting its key, its value and 64 bytes (a number of
// bytes, K, M or G may follow; default 256M). idle: seconds a connection may
// go without sending a whole frame before it is closed (1 to 86400, default
// 60). A file without a service starts nothing.
#pragma once

#include "stated/SessionStateService.h"

#include <optional>
#include <string>

namespace QelState {

struct RemotingSettings {
    std::optional<ServiceSettings> sessionState;
};

class RemotingConfiguration {
public:
    // Throws std::runtime_error for a file that cannot be read or parsed,
    // an unknown element, attribute or service, more than one service, or a
    // bad value.
    static RemotingSettings Read(const std::string& path);
    // Reads the file and starts the service it names. Throws as Read does,
    // and when the service cannot start (its socket cannot be bound).
    static void Configure(const std::string& path);
    // Stops what Configure started; nothing when it started nothing.
    static void Shutdown();
};

}  // namespace QelState
