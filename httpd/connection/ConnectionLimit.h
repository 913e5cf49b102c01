// The connection cap and the stop flag that every stage of a request
// checks: the intake before it starts a connection, the static worker
// before it opens a file, a kept-alive connection before its next request.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

namespace QelHttpd {

class ConnectionLimit {
public:
    // Set by the stop: no new request starts and new connections close.
    static inline std::atomic<bool> Stopping{false};

    // min(open-file limit - 128, 100000), computed on first use (after the
    // start-up has raised the limit); tests may set another value.
    static int64_t ConnectionCap();
    static void SetConnectionCap(int64_t cap) noexcept;
    // The cap counts descriptors: live connections (a new one counted
    // already) and the descriptors they hold, plus `more` about to be
    // opened, exceed it. So the 503 goes out before accept or open fails.
    static bool OverCap(int more = 0) noexcept;
    // 503 with "Connection: close" and a one-line notice; also the answer
    // of a request whose file cannot be opened for want of descriptors.
    static std::span<const uint8_t> OverCapResponse();
};

}  // namespace QelHttpd
