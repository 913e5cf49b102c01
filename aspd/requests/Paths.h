// Splits a request path into the resource that handles it and the path
// info after it (/app/svc.asmx/Method into /app/svc.asmx and /Method),
// asking the application's handler list and its files which prefix
// exists. One instance per application context, with its handler cache.
#pragma once

#include "aspd/hosting/HttpRuntime.h"

#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace QelAspd::AspxCore {

class Paths {
public:
    // The handler cache is emptied when it would grow beyond this many
    // entries or its keys beyond this many bytes; a longer key is never
    // kept, so that long paths cannot fill the worker's memory.
    static constexpr size_t kMaxCached = 10000;
    static constexpr size_t kMaxCachedBytes = 1 << 20;
    static constexpr size_t kMaxCachedKey = 4096;
    // The split tries at most this many prefixes, from the last dot back;
    // the dots of one segment name one prefix. A path with more is split
    // as if nothing matched beyond them.
    static constexpr int kMaxCandidates = 16;

    explicit Paths(const Hosting::HttpRuntime& runtime) : _runtime(runtime) {}

    // Throws std::invalid_argument naming an empty verb or uri, and
    // std::runtime_error when the application has no virtual path.
    void GetPathsFromUri(const std::string& verb, const std::string& uri, std::string& realUri,
                         std::string& pathInfo);
    // A handler claims the virtual path, or it names a file.
    bool VirtualPathExists(const std::string& verb, const std::string& virtualPath);
    bool IsHttpHandler(const std::string& verb, const std::string& virtualPath);
    bool LocateHandler(const std::string& verb, const std::string& virtualPath) const;
    size_t CachedCount() const;
    size_t CachedBytes() const;

private:
    const Hosting::HttpRuntime& _runtime;
    mutable std::shared_mutex _lock;
    std::unordered_map<std::string, bool> _cache;
    size_t _cachedBytes = 0;
};

}  // namespace QelAspd::AspxCore
