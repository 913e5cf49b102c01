// Open descriptors of static files, kept per thread (each event loop has
// its own, so the lookup takes no lock) and keyed by path. An entry is used
// only while the file is still the one the request's own stat saw (inode,
// size and modification time to the nanosecond): a file that changed or
// was replaced is opened afresh on the first request after the change.
#pragma once

#include "common/UniqueFd.h"
#include "httpd/core/FileStat.h"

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
    // when it cannot be opened or no longer matches stat once opened.
    static Shared Open(const std::string& path, const FileStat& stat);
    // Entries held by the calling thread.
    static std::size_t Held() noexcept;
};

}  // namespace QelHttpd
