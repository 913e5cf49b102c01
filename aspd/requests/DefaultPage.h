// Maps a request for a directory to its default document, and sends a
// directory request without a final '/' to the same path with '/'. One
// instance per application context, with its cache of rewrites.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace QelAspd::AspxCore {

class AspNetWorkerRequest;

class DefaultPage {
public:
    using Clock = std::function<int64_t()>;  // milliseconds

    static constexpr size_t kMaxCached = 3200;
    static constexpr int64_t kClearIntervalMsec = 30000;

    // clock: monotonic milliseconds; tests pass their own.
    explicit DefaultPage(Clock clock = {});

    void SetDefaultPage(std::string name);
    const std::string& DefaultPageName() const noexcept { return _defaultPage; }

    // filepath: the physical path of url. May rewrite url, or ask for a
    // redirect to url + '/'.
    void DefaultCheck(const std::string& filepath, std::string& url, bool& redirect);
    // Answers 301 with Location = location, percent-encoded ('/' kept).
    static void Redirect(AspNetWorkerRequest& wr, const std::string& location);

    size_t CachedCount() const;
    // For tests: fills the cache as if that many directories were seen.
    void FillCacheForTest(size_t count);

private:
    void Store(const std::string& url, const std::string& rewritten);
    void Upkeep();

    Clock _clock;
    std::string _defaultPage;
    mutable std::mutex _cacheLock;
    std::unordered_map<std::string, std::string> _cache;
    std::mutex _clearLock;
    int64_t _lastClear;
};

}  // namespace QelAspd::AspxCore
