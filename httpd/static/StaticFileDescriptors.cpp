/*
 * Opens static files read-only and keeps up to 64 of them per thread for reuse. Open looks in the
 * thread's cache and otherwise goes through OpenFile, which applies the server's cap, to
 * OpenBriefly, which makes the system calls. Under a shortage, both of these close idle entries
 * before giving up. Results are shared pointers, so eviction never closes a descriptor that a send
 * still holds.
 */
#include "httpd/static/StaticFileDescriptors.h"

#include "common/UnixSocketApis.h"

#include "httpd/connection/ConnectionLimit.h"
#include "net/QelSocketConnCounter.h"

#include <cerrno>
#include <fcntl.h>
#include <unordered_map>

namespace QelHttpd {

namespace {

struct Entry {
    StaticFileDescriptors::Shared file;
    FileStat stat;
    uint64_t used = 0;
};

// clock is a use counter, not a time: each hit or insertion takes the next number, so the smallest
// used marks the least recently used entry.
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

// A descriptor and its place in the count of held descriptors.
struct CountedFile {
    // Members are destroyed in reverse order, so fd is closed before held gives up its place in
    // the count. Keep this order.
    QelNetEngine::Sockets::HeldDescriptor held;
    QelCommon::UniqueFd fd;
};

void SetError(int* error, int value)
{
    if (error)
        *error = value;
}

}  // namespace

StaticFileDescriptors::Opened StaticFileDescriptors::Open(const std::string& path, const FileStat& expected,
                                                          int* error)
{
    Cache& cache = t_cache;
    if (auto it = cache.byPath.find(path); it != cache.byPath.end()) {
        if (it->second.stat.SameFile(expected)) {
            // A hit leaves *error untouched, so callers must judge success by the returned File.
            it->second.used = ++cache.clock;
            return {it->second.file, it->second.stat};
        }
        cache.byPath.erase(it);  // changed or replaced: never served again
    }
    Opened opened = OpenFile(path, error);
    if (!opened)
        return opened;
    // Kept under its own stat, whatever the caller's said: a file replaced
    // since that stat is the one the next requests will stat.
    cache.MakeRoom();
    cache.byPath.insert_or_assign(path, Entry{opened.File, opened.Stat, ++cache.clock});
    return opened;
}

// After ReleaseIdle the cap is asked again, and only a second refusal fails the call.
StaticFileDescriptors::Opened StaticFileDescriptors::OpenFile(const std::string& path, int* error)
{
    // Short of descriptors, this thread's idle entries go first.
    if (ConnectionLimit::OverCap(1) && (ReleaseIdle(), ConnectionLimit::OverCap(1))) {
        SetError(error, EMFILE);
        return {};
    }
    return OpenBriefly(path, error);
}

StaticFileDescriptors::Opened StaticFileDescriptors::OpenBriefly(const std::string& path, int* error)
{
    // Created before the open, so the descriptor's place in the count is taken first.
    auto file = std::make_shared<CountedFile>();
    int fd = -1;
    int openError = 0;
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        do {
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        // errno is saved at once because the closes in ReleaseIdle may change it. A second attempt
        // follows only if descriptors ran out and at least one was freed; a missing file fails on
        // the first.
        openError = fd < 0 ? errno : 0;
        if (fd < 0 && (!OutOfDescriptors(openError) || ReleaseIdle() == 0))
            break;
    }
    if (fd < 0) {
        SetError(error, openError);
        return {};
    }
    file->fd = QelCommon::UniqueFd(fd);
    int statError = 0;
    const auto stat = FileStat::OfOpen(fd, &statError);
    if (!stat) {
        SetError(error, statError);
        return {};
    }
    SetError(error, 0);
    // The pointer shows only fd but shares ownership of the whole CountedFile, so the last
    // holder's release both closes the file and gives back its count.
    return {Shared(file, &file->fd), *stat};
}

std::size_t StaticFileDescriptors::ReleaseIdle()
{
    std::size_t released = 0;
    for (auto it = t_cache.byPath.begin(); it != t_cache.byPath.end();) {
        // A count of 1 means that only this map holds the file. No other thread can copy from the
        // map, so the count cannot rise before the erase.
        if (it->second.file.use_count() == 1) {
            it = t_cache.byPath.erase(it);
            ++released;
        } else {
            ++it;
        }
    }
    return released;
}

bool StaticFileDescriptors::OutOfDescriptors(int error) noexcept
{
    return QelCommon::UnixSocketApis::OutOfDescriptors(error);
}

// Leaves out files opened without being kept and evicted ones that a send still holds.
std::size_t StaticFileDescriptors::Held() noexcept { return t_cache.byPath.size(); }

}  // namespace QelHttpd
