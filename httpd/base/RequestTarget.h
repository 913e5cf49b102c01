// Request paths are kept decoded; a request line written from one must not
// carry a blank or control byte in its target, which would split or break
// the line for whoever reads it.
#pragma once

#include <string>
#include <string_view>

namespace QelHttpd::RequestTarget {

// The path with every byte at or below 0x20, and 0x7F, percent-encoded.
std::string EscapeBlanks(std::string_view path);

}  // namespace QelHttpd::RequestTarget
