// A TCP connect that never blocks the calling thread: the socket and the
// connect start where it is called (an event loop may call it), and the
// wait for the connect's end is an engine connect wait, whose completion
// runs on the loop of the new descriptor. Started on a loop thread, the
// descriptor belongs to that loop. Without the engine's connect
// wait (an engine loaded from the shared library) the wait runs on the
// general pool instead.
#pragma once

#include "common/Completion.h"
#include "common/UniqueFd.h"

#include <string>

namespace QelNetEngine {

class AsyncConnect {
public:
    // The connected non-blocking descriptor and 0; or an empty descriptor
    // and why: ETIMEDOUT when the time-out passed, else the connect's error.
    using Done = QelCommon::Completion<void(QelCommon::UniqueFd, int)>;

    // ip: a numeric IPv4 or IPv6 address (never looked up). bindIp: a
    // source address to bind (IPv4), "" for none. The time-out is rounded
    // up to whole seconds. `done` runs exactly once: inline when the result
    // is known at once (a failure to start, a connect that ended at once),
    // else on the descriptor's loop.
    static void Tcp(const std::string& ip, int port, int timeoutMsec, const std::string& bindIp, Done done);
    // Whether the engine's connect wait is there (else the pool waits).
    static bool OnLoops() noexcept;
};

}  // namespace QelNetEngine
