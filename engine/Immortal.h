// Immortal<T>: a process-wide object that is built on first use and never
// destroyed. The engine's detached threads keep running while the process
// exits, so its state must outlive every static destructor.
#pragma once

#include <new>
#include <utility>

namespace QelEpollEngine {

template <class T>
class Immortal {
public:
    template <class... Args>
    explicit Immortal(Args&&... args)
    {
        ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
    }
    Immortal(const Immortal&) = delete;
    Immortal& operator=(const Immortal&) = delete;
    // No destructor for T on purpose.
    ~Immortal() = default;

    T& operator*() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }
    T* operator->() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace QelEpollEngine
