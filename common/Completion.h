// Completion: the one callback type of every asynchronous operation. It is
// move-only and runs at most once: calling it consumes it. Small callables
// (a shared_ptr and a pointer or two) are stored inline, so handing one to
// an operation on a hot path does not allocate.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace QelCommon {

template <class Signature>
class Completion;

template <class R, class... Args>
class Completion<R(Args...)> {
public:
    Completion() noexcept = default;
    Completion(std::nullptr_t) noexcept {}

    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Completion>>>
    Completion(F&& fn)  // NOLINT: implicit on purpose, like std::function
    {
        using Fn = std::decay_t<F>;
        if constexpr (sizeof(Fn) <= kInline && alignof(Fn) <= alignof(std::max_align_t) &&
                      std::is_nothrow_move_constructible_v<Fn>) {
            ::new (static_cast<void*>(storage_)) Fn(std::forward<F>(fn));
            ops_ = &InlineOps<Fn>::table;
        } else {
            ::new (static_cast<void*>(storage_)) std::unique_ptr<Fn>(std::make_unique<Fn>(std::forward<F>(fn)));
            ops_ = &HeapOps<Fn>::table;
        }
    }

    Completion(Completion&& other) noexcept { MoveFrom(other); }
    Completion& operator=(Completion&& other) noexcept
    {
        if (this != &other) {
            Reset();
            MoveFrom(other);
        }
        return *this;
    }
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;
    ~Completion() { Reset(); }

    explicit operator bool() const noexcept { return ops_ != nullptr; }

    // Runs the callable once and releases it; an empty completion does nothing.
    R operator()(Args... args)
    {
        if (!ops_) {
            if constexpr (std::is_void_v<R>)
                return;
            else
                return R{};
        }
        Completion self(std::move(*this));  // released even when the call throws
        return self.ops_->invoke(self.storage_, std::forward<Args>(args)...);
    }

    void Reset() noexcept
    {
        if (ops_) {
            ops_->destroy(storage_);
            ops_ = nullptr;
        }
    }

private:
    static constexpr std::size_t kInline = 4 * sizeof(void*);

    struct Ops {
        R (*invoke)(void*, Args&&...);
        void (*move)(void* from, void* to) noexcept;
        void (*destroy)(void*) noexcept;
    };

    template <class Fn>
    struct InlineOps {
        static R Invoke(void* p, Args&&... a) { return (*static_cast<Fn*>(p))(std::forward<Args>(a)...); }
        static void Move(void* from, void* to) noexcept
        {
            ::new (to) Fn(std::move(*static_cast<Fn*>(from)));
            static_cast<Fn*>(from)->~Fn();
        }
        static void Destroy(void* p) noexcept { static_cast<Fn*>(p)->~Fn(); }
        static constexpr Ops table{&Invoke, &Move, &Destroy};
    };

    template <class Fn>
    struct HeapOps {
        using Owner = std::unique_ptr<Fn>;
        static Owner& Ptr(void* p) { return *static_cast<Owner*>(p); }
        static R Invoke(void* p, Args&&... a) { return (*Ptr(p))(std::forward<Args>(a)...); }
        static void Move(void* from, void* to) noexcept
        {
            ::new (to) Owner(std::move(Ptr(from)));
            Ptr(from).~Owner();
        }
        static void Destroy(void* p) noexcept { Ptr(p).~Owner(); }
        static constexpr Ops table{&Invoke, &Move, &Destroy};
    };

    void MoveFrom(Completion& other) noexcept
    {
        if (other.ops_) {
            other.ops_->move(other.storage_, storage_);
            ops_ = other.ops_;
            other.ops_ = nullptr;
        }
    }

    alignas(std::max_align_t) unsigned char storage_[kInline];
    const Ops* ops_ = nullptr;
};

}  // namespace QelCommon
