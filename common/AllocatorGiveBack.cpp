#include "common/AllocatorGiveBack.h"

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

}  // namespace QelCommon
