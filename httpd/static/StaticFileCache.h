// An in-memory cache of small static files, keyed by physical path and
// validated by the file's entity tag. Entries are immutable and shared: a
// send that holds an entry keeps its bytes alive until it completes, and
// removing an entry from the cache only drops the cache's own reference.
//
// Lookups take a shard's shared lock only; adds are serialised by a flag
// and skipped (not queued) while another add runs, so a request thread
// never waits for a file read or a compression.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace QelHttpd::Httpd {

// One cached file. Never changed after it is made.
struct StaticFileEntry {
    std::string path;
    std::string mappedPath;
    std::string etag;
    std::vector<uint8_t> data;
    // Empty when there is no compressed copy.
    std::vector<uint8_t> gzipData;
    std::string contentType;
    std::chrono::sys_seconds lastModified{};
    // Whole seconds of the cache's monotonic clock.
    int64_t cachedAt = 0;

    bool HasGzip() const noexcept { return !gzipData.empty(); }
};

class StaticFileCache {
public:
    using Entry = std::shared_ptr<const StaticFileEntry>;
    // Monotonic milliseconds.
    using Clock = std::function<int64_t()>;

    // No add once the cached bytes exceed this (the last accepted file may
    // carry the total past it).
    static constexpr int64_t MaxTotalBytes = 0x3000000;
    static constexpr int MaxEntries = 2000;
    // A compressed copy is kept only for content longer than this.
    static constexpr size_t MinGzipBytes = 4095;
    // ext (without dot, any case) names a type worth compressing.
    static bool FileCanZip(std::string_view ext) noexcept;
    static constexpr int64_t MaxAgeSeconds = 600;
    // Sweeps run at most once in this many seconds.
    static constexpr int64_t SweepGapSeconds = 180;

    explicit StaticFileCache(Clock clock);
    StaticFileCache(const StaticFileCache&) = delete;
    StaticFileCache& operator=(const StaticFileCache&) = delete;

    // The entry for path when it was cached under etag. An entry of another
    // tag is stale: it is removed and nothing is returned.
    Entry Get(std::string_view path, std::string_view etag);
    bool ContainsName(std::string_view path) const;

    // What Add caches: the content itself, or an open descriptor of the
    // file to read it from (the one whose own fstat made the tag, so the
    // bytes are the ones the tag describes however the name is replaced).
    using Source = std::variant<std::vector<uint8_t>, int>;

    // Caches a file unless another add is running, a limit is reached or
    // the path is cached already. From a descriptor exactly size bytes are
    // read (the size its tag was made from); a file shorter than that by
    // now is not cached. Every failure is swallowed: the file is then
    // simply not cached, or cached without a compressed copy.
    void Add(std::string_view etag, std::string_view path, std::string_view ext, int64_t mtimeSeconds,
             int64_t size, Source content, std::string_view mappedPath);

    // Drops entries older than MaxAgeSeconds; does nothing when the last
    // sweep ran less than SweepGapSeconds ago.
    void CheckTimeout();

    // Sum of the cached contents' sizes (compressed copies not counted).
    int64_t TotalBytes() const noexcept { return totalBytes_.load(std::memory_order_relaxed); }
    int Count() const noexcept { return count_.load(std::memory_order_relaxed); }

private:
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    using Map = std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>>;
    struct alignas(64) Shard {
        mutable std::shared_mutex lock;
        Map map;
    };
    static constexpr size_t ShardCount = 16;

    // Each thread remembers the entries it served, per cache, so a
    // repeated file takes no shared lock. A remembered entry is used only
    // under the tag the request's own stat made and while it is younger
    // than MaxAgeSeconds, as an entry of the shared map is.
    static constexpr size_t MemoEntries = 64;
    static constexpr size_t MemoCaches = 8;
    Map& ThreadMemo() const;

    Shard& ShardOf(std::string_view path) noexcept;
    const Shard& ShardOf(std::string_view path) const noexcept;
    int64_t NowSeconds() const { return clock_() / 1000; }
    // Removes the path's entry only when it is still this one, so its size
    // is subtracted exactly once.
    void RemoveIfSame(std::string_view path, const Entry& entry);
    void Forget(const Entry& entry) noexcept;
    void RealAdd(std::string_view etag, std::string_view path, std::string_view ext, int64_t mtimeSeconds,
                 int64_t size, Source content, std::string_view mappedPath);

    // Never reused: keys this cache's entries in the threads' memos.
    const uint64_t id_;
    Clock clock_;
    std::array<Shard, ShardCount> shards_;
    std::atomic<int64_t> totalBytes_{0};
    std::atomic<int> count_{0};
    std::atomic<bool> adding_{false};
    std::optional<int64_t> lastSweep_;
};

// Reads exactly size bytes from the start of an open file (by offset, so
// the descriptor may be shared); absent when the file holds fewer. Never
// reads past size, however much the file has grown.
std::optional<std::vector<uint8_t>> ReadFilePrefix(int fd, int64_t size);

}  // namespace QelHttpd::Httpd
