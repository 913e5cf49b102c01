#include "httpd/core/StaticFileDescriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unordered_map>

namespace QelHttpd {

namespace {

struct Entry {
    StaticFileDescriptors::Shared file;
    FileStat stat;
    uint64_t used = 0;
};

struct Cache {
    std::unordered_map<std::string, Entry> byPath;
    uint64_t clock = 0;

    void MakeRoom()
    {
        if (byPath.size() < StaticFileDescriptors::kPerThread)
            return;
        auto oldest = byPath.begin();
        for (auto it = byPath.begin(); it != byPath.end(); ++it)
            if (it->second.used < oldest->second.used)
                oldest = it;
        byPath.erase(oldest);
    }
};

thread_local Cache t_cache;

// The descriptor's own file, as fstat sees it now.
bool Matches(int fd, const FileStat& stat)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
           stat.SameFile(FileStat{static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                                  static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<uint64_t>(st.st_ino),
                                  static_cast<uint64_t>(st.st_dev)});
}

}  // namespace

StaticFileDescriptors::Shared StaticFileDescriptors::Open(const std::string& path, const FileStat& stat)
{
    Cache& cache = t_cache;
    if (auto it = cache.byPath.find(path); it != cache.byPath.end()) {
        if (it->second.stat.SameFile(stat)) {
            it->second.used = ++cache.clock;
            return it->second.file;
        }
        cache.byPath.erase(it);  // changed or replaced: never served again
    }
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    auto file = std::make_shared<const QelCommon::UniqueFd>(fd);
    if (!file->Valid())
        return nullptr;
    // Replaced between the stat and the open: this descriptor is another
    // file than the stat described, so it is neither used nor kept.
    if (!Matches(file->Get(), stat))
        return nullptr;
    cache.MakeRoom();
    cache.byPath.insert_or_assign(path, Entry{file, stat, ++cache.clock});
    return file;
}

std::size_t StaticFileDescriptors::Held() noexcept { return t_cache.byPath.size(); }

}  // namespace QelHttpd
