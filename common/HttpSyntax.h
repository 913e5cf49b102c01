// The HTTP field syntax checks shared by everything that reads or writes
// header lines. A header is written only when its name is a token and its
// value cannot end the line early, so no caller-supplied text can smuggle
// an extra header or a second message into a head.
#pragma once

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

}  // namespace QelCommon::HttpSyntax
