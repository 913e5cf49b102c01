#include "common/AllocatorGiveBack.h"

#include <cstdlib>
#include <malloc.h>

namespace QelCommon {

bool AllocatorGiveBack::Pass(bool busy, bool freed)
{
    // What busy work holds is let go when it ends.
    _pending = _pending || busy || freed;
    if (busy || !_pending)
        return false;
    _pending = false;
    ::malloc_trim(0);
    return true;
}

void AllocatorGiveBack::LimitArenas(int count)
{
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr && count > 0)
        ::mallopt(M_ARENA_MAX, count);
}

}  // namespace QelCommon
