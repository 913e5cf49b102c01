/*
 * Finds where the resource in a request path ends by trying prefixes whose last segment has a dot,
 * longest first. A prefix counts when a configured handler matches it or a file of that name
 * exists, and what follows becomes the path info. Handler answers are cached by verb and path
 * behind a shared lock, while the file check is asked anew each time.
 */
#include "aspd/requests/Paths.h"

#include "aspd/hosting/HandlerMatch.h"

#include <mutex>
#include <stdexcept>

namespace QelAspd::AspxCore {

namespace {

// Keeps the two parts of a cache key apart; without it, GE with T/a and GET with /a would share an
// entry.
constexpr char kKeySeparator = '\x1f';

}  // namespace

void Paths::GetPathsFromUri(const std::string& verb, const std::string& uri, std::string& realUri,
                            std::string& pathInfo)
{
    // Set before any check, so each early return leaves the whole uri as the resource and no path
    // info.
    realUri = uri;
    pathInfo.clear();
    if (verb.empty())
        throw std::invalid_argument("verb");
    if (uri.empty())
        throw std::invalid_argument("uri");
    if (uri.size() < 6 || uri.find('.') == std::string::npos || uri.find('/', 1) == std::string::npos)
        return;
    std::string v = _runtime.AppDomainAppVirtualPath();
    if (v.empty())
        throw std::runtime_error("The application has no virtual path.");
    if (v.back() != '/')
        v += '/';
    if (uri.size() < v.size())
        return;
    // The application's own path matches on a segment boundary only.
    if (v != "/" && uri.compare(0, v.size(), v) != 0)
        return;
    std::string_view r = std::string_view(uri).substr(v.size());
    while (!r.empty() && r.front() == '/')
        r.remove_prefix(1);
    // Take a.asmx/b.c/d under /app/. The last dot gives /app/a.asmx/b.c; if that is unknown, the
    // dot one segment back gives /app/a.asmx with path info /b.c/d. A dot at index 0 ends the
    // search untried.
    size_t end = r.size();
    size_t dot = r.rfind('.');
    for (int tried = 0; dot != std::string_view::npos && dot >= 1 && tried < kMaxCandidates; ++tried) {
        size_t candidateEnd = r.find('/', dot);
        if (candidateEnd == std::string_view::npos || candidateEnd > end)
            candidateEnd = end;
        std::string candidate = v + std::string(r.substr(0, candidateEnd));
        if (VirtualPathExists(verb, candidate)) {
            realUri = std::move(candidate);
            pathInfo = std::string(r.substr(candidateEnd));
            return;
        }
        end = candidateEnd;
        // The other dots of this segment name the prefix just tried.
        const size_t segment = r.rfind('/', dot);
        dot = segment == std::string_view::npos || segment == 0 ? std::string_view::npos : r.rfind('.', segment - 1);
    }
}

bool Paths::VirtualPathExists(const std::string& verb, const std::string& virtualPath)
{
    return IsHttpHandler(verb, virtualPath) || _runtime.FileExists(virtualPath);
}

bool Paths::IsHttpHandler(const std::string& verb, const std::string& virtualPath)
{
    if (verb.size() + 1 + virtualPath.size() > kMaxCachedKey)
        return LocateHandler(verb, virtualPath);
    std::string key = verb;
    key += kKeySeparator;
    key += virtualPath;
    {
        std::shared_lock lock(_lock);
        if (auto found = _cache.find(key); found != _cache.end())
            return found->second;
    }
    // Matching runs without the lock so that it does not hold up other requests. Two threads may
    // work on the same key, hence the second lookup under the exclusive lock.
    const bool located = LocateHandler(verb, virtualPath);
    std::unique_lock lock(_lock);
    if (auto found = _cache.find(key); found != _cache.end()) {
        found->second = located;
        return located;
    }
    // The cache is dropped whole, not entry by entry. A key of at most kMaxCachedKey bytes fits an
    // empty cache, so the insert below keeps both limits.
    if (_cache.size() >= kMaxCached || _cachedBytes + key.size() > kMaxCachedBytes) {
        _cache.clear();
        _cachedBytes = 0;
    }
    // The size is read before the key is moved away on the next line.
    _cachedBytes += key.size();
    _cache.emplace(std::move(key), located);
    return located;
}

bool Paths::LocateHandler(const std::string& verb, const std::string& virtualPath) const
{
    const auto& handlers = _runtime.Configuration().HttpHandlers;
    if (!handlers)
        return false;
    for (const auto& entry : *handlers)
        if (Hosting::HandlerMatch::VerbMatches(entry, verb) &&
            Hosting::HandlerMatch::PathMatches(entry, virtualPath, _runtime.AppDomainAppVirtualPath()))
            return true;
    return false;
}

size_t Paths::CachedCount() const
{
    std::shared_lock lock(_lock);
    return _cache.size();
}

size_t Paths::CachedBytes() const
{
    std::shared_lock lock(_lock);
    return _cachedBytes;
}

}  // namespace QelAspd::AspxCore
