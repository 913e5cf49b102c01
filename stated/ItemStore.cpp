/*
 * Keeps the items in a list ordered by last use, with a hash index from each key to its list node.
 * A set or a successful get moves the node to the back with a new time stamp, so expired items
 * gather at the front and a sweep can stop at the first live one. The running byte total must
 * change together with the list and the index.
 */
#include "stated/ItemStore.h"

namespace QelState {

int64_t ItemStore::SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ItemStore::ItemStore(std::chrono::milliseconds timeout, Clock clock, std::size_t limit)
    : _timeoutMs(timeout.count()), _clock(std::move(clock)), _limit(limit)
{
}

void ItemStore::Drop(Order::iterator it)
{
    // The node goes last, because the cost and the index entry are both found through its key.
    _used -= Cost(it->key.size(), it->value.size());
    _index.erase(it->key);
    _order.erase(it);
}

bool ItemStore::Fits(std::size_t less, std::size_t more)
{
    // `less` is the cost of an item already counted, so the subtraction cannot wrap. With a limit
    // of 1000 and 900 used, replacing 100 by 200 gives exactly 1000 and fits.
    if (_used - less + more <= _limit)
        return true;
    // Expired items still count until swept; sweep before refusing.
    Sweep();
    return _used - less + more <= _limit;
}

void ItemStore::Touch(Order::iterator it, int64_t now)
{
    it->lastUse = now;
    // Splicing relinks the node without copying it, so the iterator held in the index stays valid.
    _order.splice(_order.end(), _order, it);
}

bool ItemStore::Set(std::string_view key, std::span<const uint8_t> value)
{
    const int64_t now = _clock();
    const std::size_t cost = Cost(key.size(), value.size());
    if (auto found = _index.find(key); found != _index.end()) {
        Item& item = *found->second;
        const bool live = !Expired(item, now);
        const std::size_t old = Cost(item.key.size(), item.value.size());
        // The sweep in Fits may drop this very item once it has expired.
        if (!live)
            Drop(found->second);
        else if (!Fits(old, cost))
            return false;
        else {
            // A fresh vector first, so that a failed allocation keeps the
            // old value.
            std::vector<uint8_t> fresh(value.begin(), value.end());
            item.value.swap(fresh);
            _used = _used - old + cost;
            Touch(found->second, now);
            return true;
        }
    }
    if (!Fits(0, cost))
        return false;
    _order.push_back(Item{std::string(key), std::vector<uint8_t>(value.begin(), value.end()), now});
    // If the index cannot take the entry, the node just added is removed again; otherwise it would
    // sit in the list without a key to find it by.
    try {
        _index.emplace(_order.back().key, std::prev(_order.end()));
    } catch (...) {
        _order.pop_back();
        throw;
    }
    _used += cost;
    return true;
}

const std::vector<uint8_t>* ItemStore::Get(std::string_view key)
{
    const int64_t now = _clock();
    auto found = _index.find(key);
    if (found == _index.end())
        return nullptr;
    if (Expired(*found->second, now)) {
        Drop(found->second);
        return nullptr;
    }
    Touch(found->second, now);
    return &found->second->value;
}

bool ItemStore::Remove(std::string_view key)
{
    const int64_t now = _clock();
    auto found = _index.find(key);
    if (found == _index.end())
        return false;
    // An expired item is removed too, but reported as absent, just as Get would treat it.
    const bool live = !Expired(*found->second, now);
    Drop(found->second);
    return live;
}

void ItemStore::Sweep()
{
    const int64_t now = _clock();
    while (!_order.empty() && Expired(_order.front(), now))
        Drop(_order.begin());
}

}  // namespace QelState
