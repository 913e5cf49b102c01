/*
 * Copies the engine's table inside a function-local static, so concurrent first callers share one
 * finished copy.
 */
#include "common/OsDefs.h"

#include <cstring>

namespace QelCommon {

const ::Defs& OsDefs::Defs() noexcept
{
    static const ::Defs copy = [] {
        ::Defs d{};
        std::memcpy(&d, ::GetSystemDefines(), sizeof d);
        return d;
    }();
    return copy;
}

}  // namespace QelCommon
