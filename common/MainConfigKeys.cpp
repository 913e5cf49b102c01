/*
 * Builds one list of configuration key names on first use and answers lookups against it, ignoring
 * the case of ASCII letters.
 */
#include "common/MainConfigKeys.h"

#include "common/QelConfig.h"

#include <algorithm>

namespace QelCommon::MainConfigKeys {
namespace {

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The size test must come first, since this form of std::equal reads as many characters of b
    // as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

const std::vector<std::string_view>& Known()
{
    static const std::vector<std::string_view> keys = [] {
        // QelHttpd, QelAspd and QelLogd.
        std::vector<std::string_view> all{"SiteConfigDir", "LimitConnPerIp", "MaxConnPerIp", "sitelogdir"};
        // A name already listed in any letter case is skipped, so the first spelling stays.
        for (std::string_view key : QelConfig::KeyNames())
            if (std::none_of(all.begin(), all.end(), [&](std::string_view k) { return EqualsNoCase(k, key); }))
                all.push_back(key);
        return all;
    }();
    return keys;
}

bool IsKnown(std::string_view key)
{
    const auto& keys = Known();
    return std::any_of(keys.begin(), keys.end(), [&](std::string_view k) { return EqualsNoCase(k, key); });
}

}  // namespace QelCommon::MainConfigKeys
