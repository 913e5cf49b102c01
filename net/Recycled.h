// Objects of one kind kept per thread for reuse, so a connection's
// pending-read and pending-write records are not allocated for every
// operation. Recycled<T>::Ptr gives its object back to the pool of the
// thread that drops it, after T::Clear() has released whatever it holds.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace QelNetEngine {

template <class T, std::size_t PerThread = 64>
class Recycled {
public:
    struct GiveBack {
        void operator()(T* object) const noexcept { Release(object); }
    };
    using Ptr = std::unique_ptr<T, GiveBack>;

    // May throw std::bad_alloc.
    static Ptr Take()
    {
        auto& free = Free();
        if (free.empty())
            return Ptr(std::make_unique<T>().release());
        Ptr taken(free.back().release());
        free.pop_back();
        return taken;
    }

private:
    static std::vector<std::unique_ptr<T>>& Free()
    {
        thread_local std::vector<std::unique_ptr<T>> free = [] {
            std::vector<std::unique_ptr<T>> v;
            v.reserve(PerThread);  // no allocation when an object comes back
            return v;
        }();
        return free;
    }

    static void Release(T* object) noexcept
    {
        std::unique_ptr<T> owned(object);
        owned->Clear();
        auto& free = Free();
        if (free.size() < PerThread && free.capacity() > free.size())
            free.push_back(std::move(owned));
    }
};

}  // namespace QelNetEngine
