// A 240-slot timing wheel. It does not know time: its owner calls
// GetAndStepNext once per tick, and an item added with step s comes out s
// ticks later (1 <= s <= 239). One mutex guards the whole wheel.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace QelCommon {

template <class T>
class TimeWheel {
public:
    static constexpr int32_t SlotCount = 240;

    // Returns the slot index that Remove needs.
    int Add(T data, int step)
    {
        step = std::clamp(step, 1, SlotCount - 1);
        std::lock_guard guard(_lckObj);
        int slot = (_currentIndex + step) % SlotCount;
        _pool[slot].push_back(std::move(data));
        return slot;
    }

    // The current slot's items in insertion order (empty when the slot was
    // empty); the wheel advances by one slot either way.
    std::vector<T> GetAndStepNext()
    {
        std::lock_guard guard(_lckObj);
        std::vector<T> items = std::exchange(_pool[_currentIndex], {});
        _currentIndex = (_currentIndex + 1) % SlotCount;
        return items;
    }

    // Removes the first occurrence of data from slot tickIndex.
    void Remove(int tickIndex, const T& data)
    {
        if (tickIndex < 0 || tickIndex >= SlotCount)
            return;
        std::lock_guard guard(_lckObj);
        auto& slot = _pool[tickIndex];
        auto it = std::find(slot.begin(), slot.end(), data);
        if (it != slot.end())
            slot.erase(it);
    }

    int CurrentIndex() const
    {
        std::lock_guard guard(_lckObj);
        return _currentIndex;
    }

private:
    mutable std::mutex _lckObj;
    std::array<std::vector<T>, SlotCount> _pool;
    int32_t _currentIndex = 0;
};

}  // namespace QelCommon
