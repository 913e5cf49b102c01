// SipHash-2-4: a 64-bit hash under a secret 128-bit key, fed in pieces.
// Without the key, nobody can make chosen texts share a hash, so a hash
// table indexed by it cannot be flooded with one bucket.
#pragma once

#include <cstdint>
#include <string_view>

namespace QelHttpd {

class KeyedHash {
public:
    KeyedHash(uint64_t key0, uint64_t key1) noexcept;

    void Add(std::string_view bytes) noexcept;
    void AddU64(uint64_t value) noexcept;
    // Ends the hash; the object is spent afterwards.
    uint64_t Finish() noexcept;

    // A key drawn once per process from the system's random source.
    static const KeyedHash& ProcessSeed();

private:
    void Compress(uint64_t word) noexcept;
    void Round() noexcept;

    uint64_t v0_, v1_, v2_, v3_;
    uint64_t tail_ = 0;      // bytes not yet forming a whole word
    unsigned tailBytes_ = 0;
    uint64_t total_ = 0;
};

}  // namespace QelHttpd
