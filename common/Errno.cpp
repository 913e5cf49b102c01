#include "common/Errno.h"

#include <cerrno>

namespace QelCommon {

// The numbers above are written out; make sure they are this system's.
#define QEL_ERRNO_CHECK(name, value) static_assert(name == value, #name);
QEL_ERRNO_LIST(QEL_ERRNO_CHECK)
#undef QEL_ERRNO_CHECK

const char* ErrnoName(int value) noexcept
{
    switch (value) {
#define QEL_ERRNO_NAME(name, value) \
    case value:                     \
        return #name;
        QEL_ERRNO_LIST(QEL_ERRNO_NAME)
#undef QEL_ERRNO_NAME
    default:
        return nullptr;
    }
}

std::string ErrnoText(int value)
{
    const char* name = ErrnoName(value);
    return name ? std::string(name) : std::to_string(value);
}

}  // namespace QelCommon
