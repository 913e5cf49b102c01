// The requests between their parsed head and their end (the connection
// reads its next head, or is freed), counted so that the stop can wait for
// them. Each thread counts on a line of its own, so requests on many
// threads share nothing; a request that ends on another thread than it
// began on leaves one line up and another down, which the sum evens out.
#pragma once

#include <atomic>
#include <cstdint>

namespace QelHttpd {

class RequestsInFlight {
public:
    static void Begin() noexcept;
    static void End() noexcept;
    // Sequentially consistent with Begin: a thread that began a request and
    // then reads ConnectionLimit::Stopping as clear is counted by a stop
    // that set the flag before it sums.
    static int64_t Count() noexcept;
};

// One request counted while something other than its context carries it
// (a relay that took the request over from the connection): taken before
// the context lets go of its count, so the stop never sees a gap.
class InFlightHold {
public:
    InFlightHold() = default;
    InFlightHold(const InFlightHold&) = delete;
    InFlightHold& operator=(const InFlightHold&) = delete;
    ~InFlightHold() { Release(); }

    void Take() noexcept
    {
        if (!held_.exchange(true))
            RequestsInFlight::Begin();
    }
    void Release() noexcept
    {
        if (held_.exchange(false))
            RequestsInFlight::End();
    }

private:
    std::atomic<bool> held_{false};
};

}  // namespace QelHttpd
