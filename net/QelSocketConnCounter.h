// Live TCP connections, in total and per remote address id, for the
// server's connection cap and per-address limit; and the descriptors held
// besides the connections' own sockets (files being sent or kept open,
// upstream connections), since the cap counts descriptors.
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

    // Held descriptors (HeldDescriptor counts one while it lives).
    static int Held() noexcept;
    // Connections and held descriptors together.
    static int Descriptors() noexcept { return Count() + Held(); }
    // One held descriptor more or less, for a holder that keeps them in a
    // queue rather than each beside a HeldDescriptor (the deferred closer).
    static void AddHeld() noexcept;
    static void DelHeld() noexcept;
};

// Counts one held descriptor for as long as it lives: keep it beside the
// descriptor it stands for.
class HeldDescriptor {
public:
    HeldDescriptor() noexcept { QelSocketConnCounter::AddHeld(); }
    ~HeldDescriptor() { QelSocketConnCounter::DelHeld(); }
    HeldDescriptor(const HeldDescriptor&) = delete;
    HeldDescriptor& operator=(const HeldDescriptor&) = delete;
};

}  // namespace QelNetEngine::Sockets
