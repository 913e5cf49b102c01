// The main server's process-wide cache of small static files. The static
// responder looks files up and adds them; the control loop sweeps it from
// its 3-s tick. Ages and sweeps follow TimeHelper's monotonic count.
#pragma once

#include "httpd/static/StaticFileCache.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace QelHttpd::Httpd {

class StaticFileBuffer {
public:
    using BufType = StaticFileEntry;
    // Held by a send until it completes; the cache may drop its own
    // reference meanwhile without touching the bytes.
    using Entry = StaticFileCache::Entry;

    // The responder caches only files of this many bytes.
    static constexpr int64_t MinFileSize = 9;
    static constexpr int64_t MaxFileSize = 49152;

    static Entry Get(std::string_view path, std::string_view etag) { return Cache().Get(path, etag); }
    static bool ContainsName(std::string_view path) { return Cache().ContainsName(path); }
    // size: the file size the etag was made from; content: the bytes, or
    // the open descriptor they are read from, exactly size of them.
    static void Add(std::string_view etag, std::string_view path, std::string_view ext, int64_t mtimeSeconds,
                    int64_t size, StaticFileCache::Source content, std::string_view mappedPath)
    {
        Cache().Add(etag, path, ext, mtimeSeconds, size, std::move(content), mappedPath);
    }
    // Only the control loop's thread calls this.
    static void CheckTimeout() { Cache().CheckTimeout(); }

    // ext (without dot, any case) names a type worth compressing.
    static bool FileCanZip(std::string_view ext) noexcept { return StaticFileCache::FileCanZip(ext); }
    // "<size hex>-<mtime hex>", lower-case digits without leading zeros.
    static std::string CreateEtag(int64_t size, int64_t mtimeSeconds);

    static StaticFileCache& Cache();
};

}  // namespace QelHttpd::Httpd
