/*
 * Keeps named lists of strings in insertion order, matching names without regard to ASCII case.
 * Every operation searches the entries linearly; adding to a known name extends its list and keeps
 * the spelling first stored.
 */
#include "common/HttpNameValues.h"

#include <algorithm>
#include <utility>

namespace QelCommon {
namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b)
{
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

const HttpNameValues::Entry* HttpNameValues::Find(std::string_view name) const
{
    for (const auto& e : entries_)
        if (EqualsIgnoreCase(e.Name, name))
            return &e;
    return nullptr;
}

HttpNameValues::Entry* HttpNameValues::Find(std::string_view name)
{
    // The cast is valid because this overload runs only on a non-const object.
    return const_cast<Entry*>(std::as_const(*this).Find(name));
}

void HttpNameValues::Add(std::string_view name, std::string_view value)
{
    if (Entry* e = Find(name))
        e->Values.emplace_back(value);
    else
        entries_.push_back(Entry{std::string(name), {std::string(value)}});
}

void HttpNameValues::Set(std::string_view name, std::string_view value)
{
    // Replaces all earlier values but leaves the entry in its place.
    if (Entry* e = Find(name))
        e->Values.assign(1, std::string(value));
    else
        entries_.push_back(Entry{std::string(name), {std::string(value)}});
}

void HttpNameValues::Remove(std::string_view name)
{
    std::erase_if(entries_, [&](const Entry& e) { return EqualsIgnoreCase(e.Name, name); });
}

const std::vector<std::string>* HttpNameValues::Values(std::string_view name) const
{
    const Entry* e = Find(name);
    return e ? &e->Values : nullptr;
}

std::string_view HttpNameValues::First(std::string_view name) const
{
    const Entry* e = Find(name);
    // Add and Set create entries with one value, so front() has an element. A missing name and an
    // empty value both give an empty view.
    return e ? std::string_view(e->Values.front()) : std::string_view();
}

}  // namespace QelCommon
