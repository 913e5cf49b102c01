/*
 * Splits a request path into the resource that exists and the rest behind it, and decides whether
 * a verb and path belong to a configured handler. GetPathsFromUri proposes shorter and shorter
 * prefixes, and each is checked against the handlers and then the file system. Handler answers are
 * cached per verb and path under a reader-writer lock; a miss walks the configured entries,
 * testing the verb before the path.
 */
#include "aspd/Paths.h"

#include "aspd/SearchPattern.h"
#include "common/ConfigText.h"

#include <mutex>
#include <stdexcept>

namespace QelAspd::AspxCore {

using QelCommon::ConfigText::EndsWithNoCase;

namespace {

constexpr char kKeySeparator = '\x1f';

// "" for an application at "/", else its path without a final '/'.
std::string_view AppPrefix(std::string_view appVirtualPath)
{
    while (!appVirtualPath.empty() && appVirtualPath.back() == '/')
        appVirtualPath.remove_suffix(1);
    return appVirtualPath;
}

// The part of a virtual path below the application, without leading '/'.
std::string_view BelowApplication(std::string_view uri, std::string_view appVirtualPath)
{
    const std::string_view prefix = AppPrefix(appVirtualPath);
    // The match must end at a segment: for "/app", "/app/x" becomes "x", but "/apple/x" loses only
    // its leading slash.
    if (!prefix.empty() && uri.starts_with(prefix) && (uri.size() == prefix.size() || uri[prefix.size()] == '/'))
        uri.remove_prefix(prefix.size());
    while (!uri.empty() && uri.front() == '/')
        uri.remove_prefix(1);
    return uri;
}

}  // namespace

void Paths::GetPathsFromUri(const std::string& verb, const std::string& uri, std::string& realUri,
                            std::string& pathInfo)
{
    // Set first, so that an early return or a search without a hit leaves the whole path in
    // realUri and pathInfo empty.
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
    // Works from the last dot leftwards, so the longest existing prefix wins. For
    // "/app/a.aspx/b.c" in "/app", r is "a.aspx/b.c": the dot at 8 tries the whole path, then the
    // dot at 1 gives an end of 6 and tries "/app/a.aspx". If that exists, pathInfo is "/b.c".
    size_t end = r.size();
    size_t dot = r.rfind('.');
    while (dot != std::string_view::npos && dot >= 1) {
        size_t candidateEnd = r.find('/', dot);
        if (candidateEnd == std::string_view::npos || candidateEnd > end)
            candidateEnd = end;
        if (VirtualPathExists(verb, v + std::string(r.substr(0, candidateEnd)))) {
            realUri = v + std::string(r.substr(0, candidateEnd));
            pathInfo = std::string(r.substr(candidateEnd));
            return;
        }
        end = candidateEnd;
        dot = dot == 0 ? std::string_view::npos : r.rfind('.', dot - 1);
    }
}

bool Paths::VirtualPathExists(const std::string& verb, const std::string& virtualPath)
{
    return IsHttpHandler(verb, virtualPath) || _runtime.FileExists(virtualPath);
}

bool Paths::IsHttpHandler(const std::string& verb, const std::string& virtualPath)
{
    std::string key = verb;
    key += kKeySeparator;
    key += virtualPath;
    {
        std::shared_lock lock(_lock);
        if (auto found = _cache.find(key); found != _cache.end())
            return found->second;
    }
    // Runs without the lock, so a search does not hold up readers; two threads may both search for
    // one key, and the later store replaces the earlier.
    const bool located = LocateHandler(verb, virtualPath);
    std::unique_lock lock(_lock);
    // A full cache is emptied whole rather than trimmed; a key already present is overwritten and
    // needs no room.
    if (_cache.size() >= kMaxCached && !_cache.contains(key))
        _cache.clear();
    _cache[std::move(key)] = located;
    return located;
}

bool Paths::LocateHandler(const std::string& verb, const std::string& virtualPath) const
{
    const auto& handlers = _runtime.Configuration().HttpHandlers;
    if (!handlers)
        return false;
    for (const auto& entry : *handlers)
        if (VerbMatches(entry, verb) && PathMatches(entry, virtualPath, _runtime.AppDomainAppVirtualPath()))
            return true;
    return false;
}

size_t Paths::CachedCount() const
{
    std::shared_lock lock(_lock);
    return _cache.size();
}

bool Paths::PathMatches(const Hosting::HandlerEntry& handler, std::string_view uri, std::string_view appVirtualPath,
                        bool catchAllMatches)
{
    const size_t slash = uri.rfind('/');
    // Keeps the slash, so "*.aspx" is compared with the end of "/a.aspx", and a pattern of that
    // form sees the last segment only.
    const std::string_view last = slash == std::string_view::npos ? uri : uri.substr(slash);
    for (std::string_view part : QelCommon::ConfigText::Split(handler.Path, ",", false)) {
        part = QelCommon::ConfigText::Trim(part);
        if (part == "*") {
            if (catchAllMatches)
                return true;
            continue;
        }
        const size_t star = part.find('*');
        if (star == 0 && part.find('*', 1) == std::string_view::npos) {
            if (EndsWithNoCase(last, part.substr(1)))
                return true;
        } else if (star == std::string_view::npos && !part.starts_with('/')) {
            // A plain name is tied to the application's root: "trace.axd" in "/app" matches
            // "/app/trace.axd" but not "/app/sub/trace.axd". Equal sizes turn the suffix test into
            // a comparison of the whole path.
            const std::string full = std::string(AppPrefix(appVirtualPath)) + "/" + std::string(part);
            if (uri.size() == full.size() && EndsWithNoCase(uri, full))
                return true;
        } else if (!part.empty()) {
            // The path below the application has no leading slash, so the pattern must lose its
            // own to match.
            if (part.starts_with('/'))
                part.remove_prefix(1);
            if (SearchPattern(part, true).IsMatch(BelowApplication(uri, appVirtualPath)))
                return true;
        }
    }
    return false;
}

std::optional<std::vector<std::string>> Paths::SplitVerbs(std::string_view verb)
{
    // No list means every verb; an empty list would match none.
    if (QelCommon::ConfigText::Trim(verb) == "*")
        return std::nullopt;
    std::vector<std::string> verbs;
    for (const auto part : QelCommon::ConfigText::Split(verb, ",", true))
        verbs.emplace_back(QelCommon::ConfigText::Trim(part));
    return verbs;
}

bool Paths::VerbMatches(const Hosting::HandlerEntry& handler, std::string_view verb)
{
    const auto verbs = SplitVerbs(handler.Verb);
    if (!verbs)
        return true;
    // An exact comparison: "get" in the configuration does not match "GET".
    for (const auto& v : *verbs)
        if (v == verb)
            return true;
    return false;
}

}  // namespace QelAspd::AspxCore
