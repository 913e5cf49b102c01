// A first-in-first-out queue under a spin lock. Items are allocated before
// the lock is taken and freed after it is released, so the critical section
// is a few pointer moves.
#pragma once

#include "common/FastLock.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace QelCommon {

template <class T>
class MyQueue {
public:
    using FastLock = QelCommon::FastLock;

    struct Item {
        explicit Item(T value) : UserObject(std::move(value)) {}
        std::unique_ptr<Item> Next;
        T UserObject;
    };

    MyQueue() = default;
    MyQueue(const MyQueue&) = delete;
    MyQueue& operator=(const MyQueue&) = delete;
    ~MyQueue()
    {
        // Unlink one by one: a long chain must not be freed recursively.
        while (_firstItem)
            _firstItem = std::move(_firstItem->Next);
    }

    void Enqueue(T value)
    {
        auto item = std::make_unique<Item>(std::move(value));
        std::lock_guard guard(_mylock);
        Item* added = item.get();
        if (_endItem)
            _endItem->Next = std::move(item);
        else
            _firstItem = std::move(item);
        _endItem = added;
        _count.fetch_add(1, std::memory_order_relaxed);
    }

    // Takes the head's value; false (and result reset to T{}) when empty.
    bool TryDequeue(T& result)
    {
        std::unique_ptr<Item> head;
        {
            std::lock_guard guard(_mylock);
            if (!_firstItem) {
                result = T{};
                return false;
            }
            _count.fetch_sub(1, std::memory_order_relaxed);
            head = std::move(_firstItem);
            _firstItem = std::move(head->Next);
            if (!_firstItem)
                _endItem = nullptr;
            result = std::move(head->UserObject);
        }
        return true;
    }

    // Read without the lock; may lag behind a change in progress.
    int Count() const { return _count.load(std::memory_order_relaxed); }

private:
    std::unique_ptr<Item> _firstItem;
    Item* _endItem = nullptr;
    FastLock _mylock;
    std::atomic<int32_t> _count{0};
};

}  // namespace QelCommon
