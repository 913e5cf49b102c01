// One byte array lent by a buffer pool, with the count of bytes in use. The
// array goes back to its pool exactly once: on the first Free, or when the
// span is destroyed without one.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

namespace QelHttpd {

class ArrayPool;

class MemSpan {
public:
    // An empty, already released span.
    MemSpan() noexcept = default;
    MemSpan(std::vector<uint8_t> array, ArrayPool* pool) noexcept;
    MemSpan(MemSpan&& other) noexcept;
    MemSpan& operator=(MemSpan&& other) noexcept;
    MemSpan(const MemSpan&) = delete;
    MemSpan& operator=(const MemSpan&) = delete;
    ~MemSpan() { Free(); }

    // Both throw std::logic_error("The MemSpan has been released.") once the
    // span is released.
    std::span<uint8_t> Memory();
    int32_t Position() const;
    // Also throws std::out_of_range for a value below 0 or above the array
    // length.
    void Position(int32_t value);
    // Array length - 1.
    int32_t EndIndex() const noexcept { return endIndex_; }
    bool IsAlive() const noexcept { return alive_.load(std::memory_order_acquire) == 1; }

    // Only the first call gives the array back; later calls do nothing.
    void Free() noexcept;

private:
    void ThrowIfReleased() const;

    std::vector<uint8_t> memory_;
    ArrayPool* pool_ = nullptr;
    int32_t endIndex_ = -1;
    int32_t position_ = 0;
    std::atomic<int32_t> alive_{0};
};

}  // namespace QelHttpd
