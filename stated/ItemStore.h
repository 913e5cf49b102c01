// The items of the session-state service: byte values under keys, each
// dropped once the time-out has passed since its last set or get. Used by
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

    explicit ItemStore(std::chrono::milliseconds timeout, Clock clock = &SteadyMs);

    void Set(std::string_view key, std::span<const uint8_t> value);
    // The item's value, its time-out started anew; null when there is no
    // such item or its time-out has passed. Valid until the next call.
    const std::vector<uint8_t>* Get(std::string_view key);
    // true when a live item was dropped.
    bool Remove(std::string_view key);
    // Drops every item whose time-out has passed.
    void Sweep();
    std::size_t Count() const noexcept { return _index.size(); }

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

    int64_t _timeoutMs;
    Clock _clock;
    // Least recently used first: with one time-out for all, also the order
    // in which items expire.
    Order _order;
    std::unordered_map<std::string, Order::iterator, KeyHash, std::equal_to<>> _index;
};

}  // namespace QelState
