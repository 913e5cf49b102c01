/*
 * Keeps whole files in memory across 16 separately locked shards, with a small per-thread memo in
 * front of them. Get tries the calling thread's memo, then the path's shard, and removes a shard
 * entry whose tag differs. Add lets one caller at a time into RealAdd, which reads and compresses
 * without a shard lock and takes one only to insert. CheckTimeout drops aged entries from the
 * shards but cannot reach the memos, so Get checks the age of those itself. The byte and entry
 * totals change only under the lock of the shard whose map changes.
 */
#include "httpd/static/StaticFileCache.h"

#include "common/QelFuncs.h"
#include "httpd/static/Mime.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <unistd.h>

namespace QelHttpd::Httpd {

namespace {

// Ids rather than addresses tell caches apart, since a new cache may be placed where a destroyed
// one was and would then find its memos. Relaxed order is enough because only uniqueness matters.
std::atomic<uint64_t> g_nextCacheId{1};

// Entries must be lower case and at most four characters long: FileCanZip folds the case of its
// input and rejects longer extensions before it searches here.
constexpr std::array<std::string_view, 17> kZipExtensions{
    "txt", "htm", "html", "js", "css", "xml", "c", "cs", "json", "vbs", "ppt", "pdf", "doc", "xls", "htc", "docx", "xsl",
};

}  // namespace

std::optional<std::vector<uint8_t>> ReadFilePrefix(int fd, int64_t size)
{
    // Tested before the cast below, which would turn a negative size into a huge allocation.
    if (size <= 0 || fd < 0)
        return std::nullopt;
    std::vector<uint8_t> content(static_cast<size_t>(size));
    size_t got = 0;
    while (got < content.size()) {
        // pread may return less than asked, so each round continues at got: with size 9000 and a
        // first read of 4096, the next asks for 4904 bytes at offset 4096.
        const ssize_t n = ::pread(fd, content.data() + got, content.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;  // shrunk or unreadable: not the file its tag describes
        got += static_cast<size_t>(n);
    }
    return content;
}

StaticFileCache::StaticFileCache(Clock clock)
    : id_(g_nextCacheId.fetch_add(1, std::memory_order_relaxed)), clock_(std::move(clock))
{
    for (Shard& shard : shards_)
        shard.map.reserve(31 / ShardCount + 1);
}

StaticFileCache::Shard& StaticFileCache::ShardOf(std::string_view path) noexcept
{
    return shards_[KeyHash{}(path) % ShardCount];
}

const StaticFileCache::Shard& StaticFileCache::ShardOf(std::string_view path) const noexcept
{
    return shards_[KeyHash{}(path) % ShardCount];
}

StaticFileCache::Map& StaticFileCache::ThreadMemo() const
{
    // Being thread-local, the memos need no lock. They hold references of their own, so the bytes
    // of an entry removed from the shards stay in memory, uncounted in TotalBytes, until the memo
    // drops it too.
    thread_local std::unordered_map<uint64_t, Map> memos;
    if (auto it = memos.find(id_); it != memos.end())
        return it->second;
    // Bounds what destroyed caches leave behind. Clearing costs only speed, as the shards can fill
    // the memos again.
    if (memos.size() >= MemoCaches)
        memos.clear();
    return memos[id_];
}

StaticFileCache::Entry StaticFileCache::Get(std::string_view path, std::string_view etag)
{
    if (Count() == 0)
        return nullptr;
    Map& memo = ThreadMemo();
    if (auto it = memo.find(path); it != memo.end()) {
        // With cachedAt 100, the memo serves the entry at second 699 and drops it at second 700.
        if (it->second->etag == etag && NowSeconds() - it->second->cachedAt < MaxAgeSeconds)
            return it->second;
        memo.erase(it);  // changed or aged: the shared map decides
    }
    // The entry is copied under the shared lock, so it outlives a removal by another thread. The
    // inner scope ends that lock before RemoveIfSame, which locks the same mutex exclusively and
    // would deadlock otherwise.
    Entry entry;
    {
        const Shard& shard = ShardOf(path);
        std::shared_lock lock(shard.lock);
        auto it = shard.map.find(path);
        if (it == shard.map.end())
            return nullptr;
        entry = it->second;
    }
    if (entry->etag == etag) {
        // A full memo takes no new paths; room appears when a remembered entry fails the check
        // above.
        if (memo.size() < MemoEntries)
            memo.try_emplace(std::string(path), entry);
        return entry;
    }
    RemoveIfSame(path, entry);
    return nullptr;
}

bool StaticFileCache::ContainsName(std::string_view path) const
{
    if (Count() == 0)
        return false;
    const Shard& shard = ShardOf(path);
    std::shared_lock lock(shard.lock);
    return shard.map.find(path) != shard.map.end();
}

// Callers hold the shard's exclusive lock and a live reference to the entry. The sweep therefore
// calls this before its erase, while RemoveIfSame can call it afterwards because its caller has a
// copy.
void StaticFileCache::Forget(const Entry& entry) noexcept
{
    totalBytes_.fetch_sub(static_cast<int64_t>(entry->data.size()), std::memory_order_relaxed);
    count_.fetch_sub(1, std::memory_order_relaxed);
}

void StaticFileCache::RemoveIfSame(std::string_view path, const Entry& entry)
{
    Shard& shard = ShardOf(path);
    std::unique_lock lock(shard.lock);
    auto it = shard.map.find(path);
    // Between Get's shared lock and this one, another thread may have replaced the entry, so the
    // pointers are compared and a fresh entry is left alone.
    if (it == shard.map.end() || it->second != entry)
        return;
    shard.map.erase(it);
    Forget(entry);
}

void StaticFileCache::Add(std::string_view etag, std::string_view path, std::string_view ext, int64_t mtimeSeconds,
                          int64_t size, Source content, std::string_view mappedPath)
{
    if (etag.empty() || path.empty())
        return;
    bool idle = false;
    if (!adding_.compare_exchange_strong(idle, true, std::memory_order_acquire))
        return;  // another add runs: this file is served from disk instead
    // Resets the flag on every way out; if it stayed set, no later add would ever run.
    struct Clear {
        std::atomic<bool>& flag;
        ~Clear() { flag.store(false, std::memory_order_release); }
    } clear{adding_};
    try {
        RealAdd(etag, path, ext, mtimeSeconds, size, std::move(content), mappedPath);
    } catch (...) {
        // Whatever failed, the file is just not cached.
    }
}

void StaticFileCache::RealAdd(std::string_view etag, std::string_view path, std::string_view ext,
                              int64_t mtimeSeconds, int64_t size, Source source, std::string_view mappedPath)
{
    // Checked before any reading. Only one add runs at a time, so nothing else can raise the
    // totals meanwhile. A total of exactly 50331648 still admits one more file.
    if (TotalBytes() > MaxTotalBytes || Count() >= MaxEntries || ContainsName(path))
        return;
    std::optional<std::vector<uint8_t>> content;
    // Given bytes are taken over as they are and size is not consulted. A descriptor is only read
    // and stays the caller's to close.
    if (auto* bytes = std::get_if<std::vector<uint8_t>>(&source))
        content = std::move(*bytes);
    else
        content = ReadFilePrefix(std::get<int>(source), size);
    if (!content || content->empty())
        return;

    auto entry = std::make_shared<StaticFileEntry>();
    entry->path = path;
    entry->mappedPath = mappedPath;
    entry->etag = etag;
    entry->data = std::move(*content);
    entry->cachedAt = NowSeconds();
    if (entry->data.size() > MinGzipBytes && FileCanZip(ext)) {
        try {
            entry->gzipData = QelCommon::QelFuncs::GZipCompress(std::span<const uint8_t>(entry->data));
        } catch (...) {
            entry->gzipData.clear();  // cached without a compressed copy
        }
    }
    entry->lastModified = std::chrono::sys_seconds(std::chrono::seconds(mtimeSeconds));
    entry->contentType = Mime::HttpContentTypeFromFileExt(ext);

    // Taken now because a successful insertion moves entry away and leaves it null.
    const int64_t bytes = static_cast<int64_t>(entry->data.size());
    Shard& shard = ShardOf(path);
    std::unique_lock lock(shard.lock);
    // Counted under the shard's lock, so a removal can never subtract an
    // entry before it was added to the total.
    if (shard.map.try_emplace(std::string(path), std::move(entry)).second) {
        totalBytes_.fetch_add(bytes, std::memory_order_relaxed);
        count_.fetch_add(1, std::memory_order_relaxed);
    }
}

void StaticFileCache::CheckTimeout()
{
    if (Count() == 0)
        return;
    const int64_t now = NowSeconds();
    // lastSweep_ is a plain field, so calls must not overlap. After a sweep at second 1000, a call
    // at 1179 returns and one at 1180 sweeps; the first call that finds entries sweeps at once.
    if (lastSweep_ && now - *lastSweep_ < SweepGapSeconds)
        return;
    lastSweep_ = now;
    for (Shard& shard : shards_) {
        // One shard is locked at a time, so lookups in the others go on during a sweep.
        std::unique_lock lock(shard.lock);
        for (auto it = shard.map.begin(); it != shard.map.end();) {
            if (now - it->second->cachedAt < MaxAgeSeconds) {
                ++it;
                continue;
            }
            // A send still holding the entry keeps its bytes; only the
            // cache's reference goes.
            Forget(it->second);
            it = shard.map.erase(it);
        }
    }
}

bool StaticFileCache::FileCanZip(std::string_view ext) noexcept
{
    // The bound also protects the four-byte buffer below.
    if (ext.empty() || ext.size() > 4)
        return false;
    char lower[4];
    for (size_t i = 0; i < ext.size(); ++i) {
        char c = ext[i];
        lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view key(lower, ext.size());
    for (std::string_view known : kZipExtensions)
        if (key == known)
            return true;
    return false;
}

}  // namespace QelHttpd::Httpd
