// The connection intake of the main server, reduced to what the site
// loading and the stop need until the request pipeline takes its place:
// the accept callback closes every connection at once.
#pragma once

#include "common/QelNetAddress.h"

#include <atomic>

namespace QelHttpd {

class HttpdAcceptor {
public:
    // Set by the stop: no new request starts and new connections close.
    static inline std::atomic<bool> Stopping{false};
    // Set by the stop once the listeners are closed.
    static inline std::atomic<bool> Closed{false};

    // The accept callback of every listener (on a general-pool thread); it
    // owns fd.
    static void OnAcceptEvent(int fd, bool isSsl, const QelCommon::QelNetAddress& remote);
};

}  // namespace QelHttpd
