// Lets a loop of asynchronous steps go on without growing the stack when an
// operation completes inline (inside the call that started it), and without
// two threads running the loop when it completes on another thread before
// its starter has returned: the starter arms the gate, starts the
// operation and passes the gate; the completion stores its result and
// passes it too. Whichever passes second continues the loop.
#pragma once

#include <atomic>

namespace QelHttpd::FastCgi {

class FastCgiStepGate {
public:
    void Arm() noexcept { passed_.store(false, std::memory_order_release); }
    // True for the second of the two callers.
    bool Pass() noexcept { return passed_.exchange(true, std::memory_order_acq_rel); }

private:
    std::atomic<bool> passed_{false};
};

}  // namespace QelHttpd::FastCgi
