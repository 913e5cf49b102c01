// A bounded lock-free queue for many producers and many consumers: a ring
// of cells, each with a sequence number that says whether it is free for
// the producer of its lap or filled for the consumer of its lap. Push and
// pop are one compare-and-swap each; neither allocates.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace QelCommon {

template <class T>
class MpmcRing {
public:
    // capacity: a power of two.
    explicit MpmcRing(size_t capacity) : mask_(capacity - 1), cells_(std::make_unique<Cell[]>(capacity))
    {
        for (size_t i = 0; i < capacity; ++i)
            cells_[i].seq.store(i, std::memory_order_relaxed);
    }

    // False when the ring is full; value is then left untouched.
    bool TryPush(T& value)
    {
        size_t pos = tail_.load(std::memory_order_relaxed);
        Cell* cell;
        for (;;) {
            cell = &cells_[pos & mask_];
            const size_t seq = cell->seq.load(std::memory_order_acquire);
            const auto diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos);
            if (diff == 0) {
                if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed))
                    break;
            } else if (diff < 0) {
                return false;
            } else {
                pos = tail_.load(std::memory_order_relaxed);
            }
        }
        cell->value = std::move(value);
        cell->seq.store(pos + 1, std::memory_order_release);
        return true;
    }

    // False when nothing is ready to be taken.
    bool TryPop(T& out)
    {
        size_t pos = head_.load(std::memory_order_relaxed);
        Cell* cell;
        for (;;) {
            cell = &cells_[pos & mask_];
            const size_t seq = cell->seq.load(std::memory_order_acquire);
            const auto diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos + 1);
            if (diff == 0) {
                if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed))
                    break;
            } else if (diff < 0) {
                return false;
            } else {
                pos = head_.load(std::memory_order_relaxed);
            }
        }
        out = std::move(cell->value);
        cell->seq.store(pos + mask_ + 1, std::memory_order_release);
        return true;
    }

private:
    struct Cell {
        std::atomic<size_t> seq{0};
        T value{};
    };

    const size_t mask_;
    std::unique_ptr<Cell[]> cells_;
    alignas(64) std::atomic<size_t> head_{0};
    alignas(64) std::atomic<size_t> tail_{0};
};

}  // namespace QelCommon
