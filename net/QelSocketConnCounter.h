// Live TCP connections, in total and per remote address id, for the
// server's connection cap and per-address limit.
#pragma once

#include <cstdint>

namespace QelNetEngine::Sockets {

class QelSocketConnCounter {
public:
    static constexpr int kBuckets = 8192;

    static void Add(uint64_t ipNumber);
    // One less for the address; an id of 0 or one not counted changes nothing.
    static void Del(uint64_t ipNumber);
    static int GetConnections(uint64_t numIpaddr);
    static int Count() noexcept;
    static void SetCount(int value) noexcept;
};

}  // namespace QelNetEngine::Sockets
