// Ends connections that were answered before their request was read,
// without blocking the thread that answered: the write side is shut at
// once, whatever the peer still sends is read and dropped until it closes
// or the linger time passes, and only then is the descriptor closed. A
// plain close with unread bytes would reset the connection, and the peer
// could lose the answer or fail writing the rest of its request.
// One thread, started with the first descriptor, serves all of them.
#pragma once

#include "common/UniqueFd.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace QelAspd::AspxCore {

class LingeringCloser {
public:
    static constexpr int kDefaultLingerMs = 3000;
    // Beyond this many held at once, a descriptor is closed at once.
    static constexpr size_t kMaxHeld = 4096;

    explicit LingeringCloser(int lingerMs = kDefaultLingerMs);
    ~LingeringCloser();
    LingeringCloser(const LingeringCloser&) = delete;
    LingeringCloser& operator=(const LingeringCloser&) = delete;

    // Shuts fd's write side and takes it; never blocks.
    void Add(QelCommon::UniqueFd fd);
    // Descriptors held now (given and not yet closed).
    size_t Held() const noexcept { return _held.load(); }

private:
    struct Entry {
        QelCommon::UniqueFd Fd;
        int64_t DeadlineMs = 0;
    };

    void Run();
    void Wake() const;

    const int _lingerMs;
    std::mutex _lock;
    std::vector<Entry> _incoming;
    std::atomic<size_t> _held{0};
    std::atomic<bool> _stop{false};
    QelCommon::UniqueFd _wake;  // eventfd
    std::thread _thread;
};

}  // namespace QelAspd::AspxCore
