// Holds one unit of a counter for as long as it lives.
#pragma once

#include <atomic>

namespace QelAspd::AspxCore {

class CountGuard {
public:
    explicit CountGuard(std::atomic<int>& count) noexcept : _count(count) { _count.fetch_add(1); }
    ~CountGuard() { _count.fetch_sub(1); }
    CountGuard(const CountGuard&) = delete;
    CountGuard& operator=(const CountGuard&) = delete;

private:
    std::atomic<int>& _count;
};

}  // namespace QelAspd::AspxCore
