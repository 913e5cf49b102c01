/*
 * Ties a pooled array to one owner: the alive flag is 1 while the span holds it, and whichever of
 * Free, the destructor or a move first turns it to 0 decides where the array goes. Access to the
 * bytes or the position after that throws.
 */
#include "httpd/memory/MemSpan.h"

#include "httpd/memory/ArrayPool.h"

#include <stdexcept>
#include <utility>

namespace QelHttpd {

// The end index is read from the member, which is declared and so filled first; an empty array
// gives -1.
MemSpan::MemSpan(std::vector<uint8_t> array, ArrayPool* pool) noexcept
    : memory_(std::move(array)), pool_(pool), endIndex_(static_cast<int32_t>(memory_.size()) - 1), alive_(1)
{
}

MemSpan::MemSpan(MemSpan&& other) noexcept
    : memory_(std::move(other.memory_)),
      pool_(other.pool_),
      endIndex_(other.endIndex_),
      position_(other.position_),
      alive_(other.alive_.exchange(0, std::memory_order_acq_rel))
{
    other.memory_.clear();
    other.position_ = 0;
}

MemSpan& MemSpan::operator=(MemSpan&& other) noexcept
{
    if (this != &other) {
        // The array held so far goes back to its own pool before the pool pointer is overwritten.
        Free();
        memory_ = std::move(other.memory_);
        pool_ = other.pool_;
        endIndex_ = other.endIndex_;
        position_ = other.position_;
        alive_.store(other.alive_.exchange(0, std::memory_order_acq_rel), std::memory_order_release);
        other.memory_.clear();
        other.position_ = 0;
    }
    return *this;
}

void MemSpan::ThrowIfReleased() const
{
    if (!IsAlive())
        throw std::logic_error("The MemSpan has been released.");
}

std::span<uint8_t> MemSpan::Memory()
{
    ThrowIfReleased();
    return memory_;
}

int32_t MemSpan::Position() const
{
    ThrowIfReleased();
    return position_;
}

void MemSpan::Position(int32_t value)
{
    ThrowIfReleased();
    // The array length itself is allowed, meaning a full array.
    if (value < 0 || static_cast<size_t>(value) > memory_.size())
        throw std::out_of_range("Position");
    position_ = value;
}

void MemSpan::Free() noexcept
{
    int32_t expected = 1;
    if (!alive_.compare_exchange_strong(expected, 0, std::memory_order_acq_rel))
        return;
    std::vector<uint8_t> array = std::move(memory_);
    memory_.clear();
    position_ = 0;
    if (pool_) {
        try {
            pool_->Give(std::move(array));
        } catch (...) {
            // The pool could not make room for its list; the array is
            // reclaimed as ordinary memory.
        }
    }
}

}  // namespace QelHttpd
