// Small text helpers of the configuration readers: ASCII trimming and case
// folding, splitting at separator characters and the lenient integer parse
// the site and server files use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QelCommon::ConfigText {

// Space, tab, CR, LF, vertical tab and form feed.
bool IsBlank(char c) noexcept;
std::string_view Trim(std::string_view s) noexcept;
// Removes any of `chars` from both ends.
std::string_view TrimChars(std::string_view s, std::string_view chars) noexcept;
std::string ToLower(std::string_view s);
bool EqualsNoCase(std::string_view a, std::string_view b) noexcept;
bool StartsWithNoCase(std::string_view text, std::string_view prefix) noexcept;
bool EndsWithNoCase(std::string_view text, std::string_view suffix) noexcept;
// Splits at any of `separators`; with dropEmpty, empty parts are left out.
std::vector<std::string_view> Split(std::string_view s, std::string_view separators, bool dropEmpty);
// A decimal 32-bit integer with optional blanks around it and one sign.
std::optional<int32_t> TryParseInt32(std::string_view s) noexcept;
std::optional<int64_t> TryParseInt64(std::string_view s) noexcept;
// An absolute, lexically normal form of the path (relative to the current
// directory); a trailing '/' is kept.
std::string FullPath(std::string_view path);
std::string WithTrailingSlash(std::string path);

}  // namespace QelCommon::ConfigText
