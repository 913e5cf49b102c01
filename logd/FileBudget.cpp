/*
 * Keeps the number of open site log files within a limit derived from the process's descriptor
 * limit. Writers report opens and writes through Touched and their own closes through Closed,
 * which maintain a list ordered by last use and a map from writer to list position. MakeRoom,
 * called before an open, and Shed, called after a failed one, close files from the old end of that
 * list. One mutex guards the list, the map and the limit.
 */
#include "logd/FileBudget.h"

#include "common/UnixSocketApis.h"
#include "logd/SiteLogWriter.h"

#include <algorithm>
#include <cstdint>
#include <sys/resource.h>

namespace QelLogServer {

std::size_t FileBudget::RaiseDescriptorLimit() noexcept
{
    ::rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        ::rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // An unlimited hard limit is still bounded by the kernel's
        // nr_open: fall back to a value every kernel takes.
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && limit.rlim_max == RLIM_INFINITY) {
            // With a soft limit of 1024 and an unlimited hard one this asks for 1048576; the max
            // keeps a higher soft limit from being lowered.
            raised.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 1048576);
            ::setrlimit(RLIMIT_NOFILE, &raised);
        }
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t FileBudget::SiteFilesFor(std::size_t limit) noexcept
{
    // SIZE_MAX stands for no limit and passes through. Otherwise 1024 gives 976, 64 gives 32, and
    // 0 or 1 gives 1.
    if (limit == SIZE_MAX)
        return SIZE_MAX;
    // A tiny limit still leaves half for everything else.
    return limit > 2 * kReserve ? limit - kReserve : std::max<std::size_t>(1, limit / 2);
}

void FileBudget::SetMaxOpen(std::size_t maxOpen)
{
    std::lock_guard lock(_lock);
    // At least 1, so that _maxOpen - 1 in MakeRoom cannot wrap. Lowering the limit closes nothing
    // until the next MakeRoom.
    _maxOpen = std::max<std::size_t>(1, maxOpen);
}

std::size_t FileBudget::MaxOpen() const
{
    std::lock_guard lock(_lock);
    return _maxOpen;
}

std::size_t FileBudget::OpenCount() const
{
    std::lock_guard lock(_lock);
    return _open.size();
}

void FileBudget::MakeRoom(const SiteLogWriter* opener)
{
    std::lock_guard lock(_lock);
    // At a limit of 976 with 976 open, one is closed. If the others are all busy nothing closes,
    // and the count may pass the limit.
    if (_open.size() >= _maxOpen)
        CloseIdleLocked(opener, _maxOpen - 1, SIZE_MAX);
}

bool FileBudget::ShedIfShort(const SiteLogWriter* opener, int openError)
{
    return QelCommon::UnixSocketApis::OutOfDescriptors(openError) && Shed(opener, kShedOnShortage);
}

bool FileBudget::Shed(const SiteLogWriter* opener, std::size_t count)
{
    std::lock_guard lock(_lock);
    return CloseIdleLocked(opener, 0, count) > 0;
}

void FileBudget::Touched(SiteLogWriter* writer)
{
    std::lock_guard lock(_lock);
    const auto found = _where.find(writer);
    if (found != _where.end()) {
        // splice moves the node without invalidating iterators, so the position stored in _where
        // stays right.
        _open.splice(_open.begin(), _open, found->second);
        return;
    }
    _open.push_front(writer);
    _where.emplace(writer, _open.begin());
}

void FileBudget::Closed(const SiteLogWriter* writer)
{
    std::lock_guard lock(_lock);
    const auto found = _where.find(writer);
    // A writer that is not listed is ignored.
    if (found == _where.end())
        return;
    _open.erase(found->second);
    _where.erase(found);
}

std::size_t FileBudget::CloseIdleLocked(const SiteLogWriter* opener, std::size_t keep, std::size_t count)
{
    std::size_t closed = 0;
    auto it = _open.end();
    while (_open.size() > keep && closed < count && it != _open.begin()) {
        --it;
        SiteLogWriter* writer = *it;
        // Called with _lock held, so CloseFileIfFree must not call back into the budget. The
        // opener is skipped, as is a writer that cannot be closed now.
        if (writer == opener || !writer->CloseFileIfFree())
            continue;
        _where.erase(writer);
        // erase returns the element after the removed one, so the next --it lands on the neighbour
        // written to more recently.
        it = _open.erase(it);
        ++closed;
    }
    return closed;
}

}  // namespace QelLogServer
