// Ends connections that were answered before their request was read,
// without blocking the thread that answered: a lingering set (see
// LingeringSet.h) served by one thread of its own, started with the first
// descriptor.
#pragma once

#include "aspd/base/LingeringSet.h"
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
        int64_t AddedMs = 0;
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
