// Ends a connection whose peer may still be sending: an answer went out
// before the request was read whole. A plain close with unread bytes makes
// the kernel answer with a reset, and the peer may then lose the answer it
// has not read yet. Here the write side is shut down instead (what is
// queued still goes out, then the end of stream), the descriptor stays on
// its event loop, and what arrives is read and dropped until the peer's
// end of stream or the window has passed; then the deferred closer closes
// it. No step blocks.
#pragma once

#include <chrono>

namespace QelNetEngine::Sockets {

class LingeringClose {
public:
    static constexpr std::chrono::milliseconds kWindow{3000};
    // Bytes dropped per readiness report before waiting again, so one
    // fast sender cannot hold the loop.
    static constexpr int kDrainPerWake = 1 << 20;

    // Takes fd over; fd < 3 is left alone. Cancels the descriptor's engine
    // waits first. A connection that cannot be half-closed, or whose wait
    // cannot be registered, is handed to the deferred closer at once.
    static void Start(int fd, std::chrono::milliseconds window = kWindow);
    // Descriptors lingering now.
    static int Count() noexcept;
};

}  // namespace QelNetEngine::Sockets
