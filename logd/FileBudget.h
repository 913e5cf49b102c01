// How many site logs the daemon keeps open at once. A host can have more
// sites than the process may hold descriptors; the budget keeps at most
// the descriptor limit less a reserve of site files open, closing those
// written to longest ago, so that sys.log, the socket and the rotation and
// archive files always find a descriptor. A closed site file is opened
// again at its next write-out.
//
// Lock order: a writer's own lock, then the budget's; the budget only ever
// try-locks a writer it closes, and skips one that is busy.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <unordered_map>

namespace QelLogServer {

class SiteLogWriter;

class FileBudget {
public:
    // Descriptors left for everything but the site files.
    static constexpr std::size_t kReserve = 48;
    // Idle files closed at once when an open still fails for want of
    // descriptors (another process may hold them).
    static constexpr std::size_t kShedOnShortage = 16;

    explicit FileBudget(std::size_t maxOpen = SIZE_MAX) : _maxOpen(maxOpen) {}
    FileBudget(const FileBudget&) = delete;
    FileBudget& operator=(const FileBudget&) = delete;

    // Raises the soft descriptor limit to the hard one (as far as the
    // kernel allows); the soft limit in force afterwards.
    static std::size_t RaiseDescriptorLimit() noexcept;
    // The site files that fit beside the reserve under limit (at least 1).
    static std::size_t SiteFilesFor(std::size_t limit) noexcept;

    void SetMaxOpen(std::size_t maxOpen);
    std::size_t MaxOpen() const;
    std::size_t OpenCount() const;

    // Before opener opens its file: closes the files idle longest until one
    // more fits.
    void MakeRoom(const SiteLogWriter* opener);
    // After an open failed with EMFILE or ENFILE: closes up to count idle
    // files; true when any was closed.
    bool Shed(const SiteLogWriter* opener, std::size_t count);
    // After an open failed with openError: when no descriptor was left,
    // sheds kShedOnShortage files; true when an open may now succeed.
    bool ShedIfShort(const SiteLogWriter* opener, int openError);
    // writer's file is open and was just written (or opened).
    void Touched(SiteLogWriter* writer);
    // writer closed its file itself.
    void Closed(const SiteLogWriter* writer);

private:
    // Closes idle files of others from the oldest on while more than keep
    // are open, at most count of them; the number closed.
    std::size_t CloseIdleLocked(const SiteLogWriter* opener, std::size_t keep, std::size_t count);

    mutable std::mutex _lock;
    std::size_t _maxOpen;
    // Most recently written first.
    std::list<SiteLogWriter*> _open;
    std::unordered_map<const SiteLogWriter*, std::list<SiteLogWriter*>::iterator> _where;
};

}  // namespace QelLogServer
