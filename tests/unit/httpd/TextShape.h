// The shape of a text for format checks: digits become '9', lower-case
// letters 'a', upper-case letters 'A'; everything else stays.
#pragma once

#include <string>
#include <string_view>

inline std::string TextShape(std::string_view s)
{
    std::string r(s);
    for (char& c : r) {
        if (c >= '0' && c <= '9')
            c = '9';
        else if (c >= 'a' && c <= 'z')
            c = 'a';
        else if (c >= 'A' && c <= 'Z')
            c = 'A';
    }
    return r;
}
