// The main server's two buffer pools: request buffers of every client
// connection and response relay buffers of the bridges.
#pragma once

#include "httpd/memory/MemSpan.h"

#include <cstdint>
#include <vector>

namespace QelHttpd {

class ReqMemoryPool {
public:
    static constexpr int32_t ArraySize = 16384;

    static MemSpan Alloc();
    // False when the array was not taken back (empty or of another size).
    static bool Free(std::vector<uint8_t> array);
    static int64_t IdleCount() noexcept;
    // The pool's idle trim (see ArrayPool::TrimIdle); how many it dropped.
    static int64_t TrimIdle();
};

class RespMemoryPool {
public:
    static constexpr int32_t ArraySize = 32768;

    static MemSpan Alloc();
    static bool Free(std::vector<uint8_t> array);
    static int64_t IdleCount() noexcept;
    // The pool's idle trim (see ArrayPool::TrimIdle); how many it dropped.
    static int64_t TrimIdle();
};

}  // namespace QelHttpd
