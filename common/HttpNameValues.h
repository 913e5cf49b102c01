// A head as names with values: names compare without regard to ASCII case,
// a name may hold several values in insertion order, and names keep the
// order (and spelling) in which they were first seen.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace QelCommon {

class HttpNameValues {
public:
    struct Entry {
        std::string Name;                 // spelling of the first insertion
        std::vector<std::string> Values;  // in insertion order, never empty
    };

    HttpNameValues() = default;
    explicit HttpNameValues(size_t capacity) { entries_.reserve(capacity); }

    // Adds a further value to the name, or the name at the end.
    void Add(std::string_view name, std::string_view value);
    // Replaces every value of the name in place, or adds it at the end.
    void Set(std::string_view name, std::string_view value);
    void Remove(std::string_view name);

    bool Contains(std::string_view name) const { return Find(name) != nullptr; }
    // The values of a name; nullptr when absent.
    const std::vector<std::string>* Values(std::string_view name) const;
    // The first value of a name; empty when absent.
    std::string_view First(std::string_view name) const;

    const std::vector<Entry>& Entries() const noexcept { return entries_; }
    size_t Count() const noexcept { return entries_.size(); }
    bool Empty() const noexcept { return entries_.empty(); }

private:
    const Entry* Find(std::string_view name) const;
    Entry* Find(std::string_view name);

    std::vector<Entry> entries_;
};

}  // namespace QelCommon
