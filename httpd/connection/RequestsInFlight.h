// The requests between their parsed head and their end (the connection
// reads its next head, or is freed), counted so that the stop can wait for
// them. Each thread counts on a line of its own, so requests on many
// threads share nothing; a request that ends on another thread than it
// began on leaves one line up and another down, which the sum evens out.
#pragma once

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

}  // namespace QelHttpd
