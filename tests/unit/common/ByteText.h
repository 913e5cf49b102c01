// Byte views of string literals for table tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace QelTest {

inline std::span<const uint8_t> B(std::string_view s)
{
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline std::string S(std::span<const uint8_t> b)
{
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace QelTest
