// The allocator settings QelHttpd starts with. glibc keeps, per thread, a
// cache of up to seven freed blocks of every small size; across the many
// pool threads of a loaded server those blocks lie scattered over the
// arenas, where they pin pages that the idle give-back cannot return, and
// every load leaves a few more of them. Two blocks per size keep the
// allocate-and-free pairs of a request fast without that.
#pragma once

#include <string>

namespace Qels {

// The GLIBC_TUNABLES value for QelHttpd, given the launcher's own (null
// when unset): the cache size is added, unless the administrator set one.
std::string HttpdAllocatorTunables(const char* inherited);

}  // namespace Qels
