// What a QelStated that did not stop in order leaves in the installation:
// its pid file and its socket file. One started again takes both over; at
// the installation's stop the launcher clears them itself.
#pragma once

#include <string>

namespace Qels {

// Removes root's state.pid when it still names pid, and the socket file
// that configPath names when nobody listens on it any more.
void ClearStatedLeftovers(const std::string& root, const std::string& configPath, int pid);

}  // namespace Qels
