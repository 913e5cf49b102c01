// Open descriptors of static files, kept per thread (each event loop has
// its own, so the lookup takes no lock) and keyed by path. Every descriptor
// counts against the server's descriptor cap while it is open. An entry is used
// only while the file is still the one the request's own stat saw (inode,
// size and modification time to the nanosecond): a file that changed or
// was replaced is opened afresh on the first request after the change.
// Every descriptor comes with its own fstat: what is sent from it is sized
// and tagged by that, never by a stat of the name that a rename can overtake.
#pragma once

#include "common/UniqueFd.h"
#include "httpd/connection/FileStat.h"

#include <cstddef>
#include <memory>
#include <string>

namespace QelHttpd {

class StaticFileDescriptors {
public:
    using Shared = std::shared_ptr<const QelCommon::UniqueFd>;

    // A descriptor of a regular file and what its own fstat said when it
    // was opened; no File when the file could not be opened.
    struct Opened {
        Shared File;
        FileStat Stat;
        explicit operator bool() const noexcept { return File != nullptr; }
    };

    // Entries per thread; the oldest goes when a new one needs room.
    static constexpr std::size_t kPerThread = 64;

    // A read-only descriptor of path, the kept one while the file is the
    // one `expected` describes. A file replaced since that stat is opened
    // as it is now and given all the same: its Stat then differs from
    // `expected`, and the caller decides afresh from it. No File when it
    // cannot be opened or is no regular file (error, when given, gets
    // errno, or EISDIR or EINVAL as FileStat::OfOpen says).
    static Opened Open(const std::string& path, const FileStat& expected, int* error = nullptr);
    // A read-only descriptor of path that is not kept, to be held across
    // waits (a send); as above.
    static Opened OpenFile(const std::string& path, int* error = nullptr);
    // The same for a descriptor closed again on this thread before it
    // waits (reading a small file): the cap's reserve covers these, so only
    // the process's own limit can refuse it.
    static Opened OpenBriefly(const std::string& path, int* error = nullptr);
    // The error of a file that could not be opened for want of descriptors:
    // the process's or the system's are used up, or one more would pass the
    // server's cap (EMFILE without trying). Such a request gets the 503.
    static bool OutOfDescriptors(int error) noexcept;
    // Closes this thread's entries that no send holds; how many.
    static std::size_t ReleaseIdle();
    // Entries held by the calling thread.
    static std::size_t Held() noexcept;
};

}  // namespace QelHttpd
