// The parsed form of a key=value file: each key with its values in file
// order, and the keys themselves in the order they first appeared. Lookups
// that fold case walk the keys in that order, so the first spelling of a key
// in the file answers.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace QelCommon {

class ConfigDictionary {
public:
    using Entry = std::pair<std::string, std::vector<std::string>>;

    // Appends value to key's list (exact-case key), adding the key when new.
    void Add(std::string_view key, std::string_view value)
    {
        auto it = index_.find(key);
        if (it == index_.end()) {
            index_.emplace(std::string(key), entries_.size());
            entries_.emplace_back(std::string(key), std::vector<std::string>{std::string(value)});
            return;
        }
        entries_[it->second].second.emplace_back(value);
    }

    // The values of exactly this key, or null; valid until the next Add.
    const std::vector<std::string>* Find(std::string_view key) const
    {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }

    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

private:
    std::vector<Entry> entries_;
    std::map<std::string, std::size_t, std::less<>> index_;
};

}  // namespace QelCommon
