// The items of the session-state service: byte values under keys, each
// dropped once the time-out has passed since its last set or get. The store
// holds at most a byte limit, each item counting its key, its value and a
// fixed overhead, so clients cannot drive the daemon out of memory. Used by
// the service thread alone, so it takes no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace QelState {

class ItemStore {
public:
    // Monotonic milliseconds.
    using Clock = std::function<int64_t()>;
    static int64_t SteadyMs();

    // What each item counts beyond its key and value bytes: the list node,
    // the index entry and the allocations' own heads, roughly.
    static constexpr std::size_t kItemOverhead = 64;
    static constexpr std::size_t kDefaultLimit = std::size_t{256} << 20;

    explicit ItemStore(std::chrono::milliseconds timeout, Clock clock = &SteadyMs,
                       std::size_t limit = kDefaultLimit);

    // false, with nothing stored and the earlier value kept, when the item
    // would take the store past its limit. A failed allocation leaves the
    // store as it was and propagates.
    bool Set(std::string_view key, std::span<const uint8_t> value);
    // The item's value, its time-out started anew; null when there is no
    // such item or its time-out has passed. Valid until the next call.
    const std::vector<uint8_t>* Get(std::string_view key);
    // true when a live item was dropped.
    bool Remove(std::string_view key);
    // Drops every item whose time-out has passed.
    void Sweep();
    std::size_t Count() const noexcept { return _index.size(); }
    // Bytes counted against the limit.
    std::size_t Used() const noexcept { return _used; }
    std::size_t Limit() const noexcept { return _limit; }
    static std::size_t Cost(std::size_t keySize, std::size_t valueSize) noexcept
    {
        return keySize + valueSize + kItemOverhead;
    }

private:
    struct Item {
        std::string key;
        std::vector<uint8_t> value;
        int64_t lastUse = 0;
    };
    using Order = std::list<Item>;
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
    };

    bool Expired(const Item& item, int64_t now) const noexcept { return now - item.lastUse >= _timeoutMs; }
    void Touch(Order::iterator it, int64_t now);
    void Drop(Order::iterator it);
    // The store stays within its limit when `more` bytes are added, after
    // dropping what has expired if need be.
    bool Fits(std::size_t less, std::size_t more);

    int64_t _timeoutMs;
    Clock _clock;
    std::size_t _limit;
    std::size_t _used = 0;
    // Least recently used first: with one time-out for all, also the order
    // in which items expire.
    Order _order;
    std::unordered_map<std::string, Order::iterator, KeyHash, std::equal_to<>> _index;
};

}  // namespace QelState
