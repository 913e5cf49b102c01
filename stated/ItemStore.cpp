#include "stated/ItemStore.h"

namespace QelState {

int64_t ItemStore::SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ItemStore::ItemStore(std::chrono::milliseconds timeout, Clock clock)
    : _timeoutMs(timeout.count()), _clock(std::move(clock))
{
}

void ItemStore::Touch(Order::iterator it, int64_t now)
{
    it->lastUse = now;
    _order.splice(_order.end(), _order, it);
}

void ItemStore::Set(std::string_view key, std::span<const uint8_t> value)
{
    const int64_t now = _clock();
    if (auto found = _index.find(key); found != _index.end()) {
        found->second->value.assign(value.begin(), value.end());
        Touch(found->second, now);
        return;
    }
    _order.push_back(Item{std::string(key), std::vector<uint8_t>(value.begin(), value.end()), now});
    try {
        _index.emplace(_order.back().key, std::prev(_order.end()));
    } catch (...) {
        _order.pop_back();
        throw;
    }
}

const std::vector<uint8_t>* ItemStore::Get(std::string_view key)
{
    const int64_t now = _clock();
    auto found = _index.find(key);
    if (found == _index.end())
        return nullptr;
    if (Expired(*found->second, now)) {
        _order.erase(found->second);
        _index.erase(found);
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
    const bool live = !Expired(*found->second, now);
    _order.erase(found->second);
    _index.erase(found);
    return live;
}

void ItemStore::Sweep()
{
    const int64_t now = _clock();
    while (!_order.empty() && Expired(_order.front(), now)) {
        _index.erase(_order.front().key);
        _order.pop_front();
    }
}

}  // namespace QelState
