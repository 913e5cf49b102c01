// Open descriptors of static files, kept per thread (each event loop has
// its own, so the lookup takes no lock) and keyed by path. Every descriptor
// counts against the server's descriptor cap while it is open. An entry is used
// only while the file is still the one the request's own stat saw (inode,
// size and modification time to the nanosecond): a file that changed or
// was replaced is opened afresh on the first request after the change.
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

    // Entries per thread; the oldest goes when a new one needs room.
    static constexpr std::size_t kPerThread = 64;

    // A read-only descriptor of path for a file that matches stat; null
    // when it cannot be opened (error, when given, gets errno) or no longer
    // matches stat once opened (error 0).
    static Shared Open(const std::string& path, const FileStat& stat, int* error = nullptr);
    // A read-only descriptor of path that is not kept, to be held across
    // waits (a send); null as above.
    static Shared OpenFile(const std::string& path, int* error = nullptr);
    // The same for a descriptor closed again on this thread before it
    // waits (reading a small file): the cap's reserve covers these, so only
    // the process's own limit can refuse it.
    static Shared OpenBriefly(const std::string& path, int* error = nullptr);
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
