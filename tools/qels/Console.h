// The launcher's console: one line per event on standard output. A console
// that cannot be written (a reader that went away, a full disk) loses the
// line; the launcher and its programs go on.
#pragma once

#include <string_view>

namespace Qels {

// Writes "qels: " text and a line feed.
void Say(std::string_view text);

}  // namespace Qels
