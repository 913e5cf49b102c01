// The HTTP field syntax checks shared by everything that reads or writes
// header lines. A header is written only when its name is a token and its
// value cannot end the line early, so no caller-supplied text can smuggle
// an extra header or a second message into a head.
#pragma once

#include <cstddef>
#include <string_view>

namespace QelCommon::HttpSyntax {

// A token character: ALPHA, DIGIT or one of !#$%&'*+-.^_`|~.
bool IsTokenChar(unsigned char c) noexcept;
// Non-empty and made of token characters only.
bool IsToken(std::string_view text) noexcept;
// Holds no CR, LF or NUL.
bool IsSafeFieldValue(std::string_view value) noexcept;
// A header line "name: value" built from these stays one well-formed line.
bool IsSafeField(std::string_view name, std::string_view value) noexcept;

// Calls each(element) for the elements of a comma-separated list value,
// each without the blanks and tabs around it; empty elements are skipped.
template <class F>
void ForEachListElement(std::string_view value, F&& each)
{
    constexpr std::string_view kOws = " \t";
    while (!value.empty()) {
        const size_t comma = value.find(',');
        std::string_view element = value.substr(0, comma);
        const size_t first = element.find_first_not_of(kOws);
        if (first != std::string_view::npos) {
            element = element.substr(first, element.find_last_not_of(kOws) - first + 1);
            each(element);
        }
        if (comma == std::string_view::npos)
            break;
        value.remove_prefix(comma + 1);
    }
}

}  // namespace QelCommon::HttpSyntax
