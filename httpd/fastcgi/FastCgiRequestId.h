// FastCGI request ids: one process-wide counter. Ids run 1..65525 and
// start again at 1; 0 (the management id) is never used.
#pragma once

#include <cstdint>

namespace QelHttpd::FastCgi {

class RequestIds {
public:
    static constexpr uint16_t kLast = 65525;

    static uint16_t Next() noexcept;
    // Makes `last` the id most recently given out (tests of the wrap).
    static void Restart(uint16_t last) noexcept;
};

}  // namespace QelHttpd::FastCgi
