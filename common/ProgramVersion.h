// The version of the programs of this suite, the one place it is written.
// Answers that name the server carry it ("Qel/<version>").
#pragma once

#include <string_view>

namespace QelCommon {

inline constexpr std::string_view ProductName = "Qel";
inline constexpr std::string_view ProgramVersion = "1.0.0";

}  // namespace QelCommon
