// Every program calls StdioGuard() first: any of descriptors 0, 1 and 2
// that is closed gets /dev/null, so a later open or socket can never land
// on them and descriptor 0 keeps meaning "no descriptor".
#pragma once

namespace QelCommon {

// true when 0, 1 and 2 are all open afterwards.
bool StdioGuard() noexcept;

}  // namespace QelCommon
