/*
 * Turns a request's URL path into an existing file below the site root, asking a per-thread memo
 * first, then a shared cache, and resolving the path anew when neither has a usable answer. A
 * remembered answer counts only if a new stat of its file succeeds; otherwise it is dropped.
 * Resolving tries path info first, then the plain file, index page or folder redirect. Both ways
 * normalise the path before testing it against the root, so a ".." that climbs out finds nothing.
 * URL answers and mapped paths live in separate maps, each under its own reader-writer lock.
 */
#include "httpd/sites/HttpdUrlMap.h"

#include "common/MyHttpUtility.h"
#include "httpd/sites/MappedPathLevels.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>

namespace QelHttpd {

namespace {

// Relaxed order is enough for this counter: an id only has to be unique and publishes no other
// data.
std::atomic<uint64_t> g_nextMapId{1};

// Refused: the stat failed with EACCES, a folder on the way cannot be
// searched; the path may well exist.
enum class Kind { None, File, Directory, Other, Refused };

Kind StatKind(const std::string& path)
{
    // c_str() would end at an embedded NUL, and stat would then look at a shorter path than the
    // one that was checked.
    if (path.empty() || path.find('\0') != std::string::npos)
        return Kind::None;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno == EACCES ? Kind::Refused : Kind::None;
    if (S_ISREG(st.st_mode))
        return Kind::File;
    if (S_ISDIR(st.st_mode))
        return Kind::Directory;
    return Kind::Other;
}

std::string Decoded(std::string_view url)
{
    std::string s = url.find('%') != std::string_view::npos ? QelCommon::MyHttpUtility::UrlDecode(url)
                                                             : std::string(url);
    // Runs after decoding, so a backslash sent as %5C becomes a '/' too and takes part in the
    // later splitting and ".." handling.
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

}  // namespace

const std::vector<std::string>& HttpdUrlMap::DefaultIndexPages()
{
    // The order is the priority, since the first page that exists is served. Both spellings are
    // listed because file names on the usual Linux file systems are case-sensitive.
    static const std::vector<std::string> pages{
        "index.aspx", "Index.aspx", "default.aspx", "Default.aspx", "index.htm",   "Index.htm",   "default.htm",
        "Default.htm", "index.html", "Index.html",  "default.html", "Default.html", "index.php",   "Index.php",
        "default.php", "Default.php", "index.cgi",  "Index.cgi",   "default.cgi",  "Default.cgi",
    };
    return pages;
}

// Brings both roots into the form the length arithmetic below relies on. A root path of
// "/srv/www/../site" becomes "/srv/site/", with "/srv/site" as its slashless twin; a virtual root
// of "app" becomes "/app/", and an empty one "/".
HttpdUrlMap::HttpdUrlMap(std::string rootPath, std::string virtualRoot,
                         const std::optional<std::vector<std::string>>& indexPages)
    : _id(g_nextMapId.fetch_add(1, std::memory_order_relaxed)),
      _rootPath(std::move(rootPath)),
      _virtualRoot(std::move(virtualRoot))
{
    if (_rootPath.empty() || _rootPath.back() != '/')
        _rootPath.push_back('/');
    _rootPath = std::filesystem::path(_rootPath).lexically_normal().string();
    _rootNoSlash = _rootPath.size() > 1 ? _rootPath.substr(0, _rootPath.size() - 1) : _rootPath;
    if (_virtualRoot.empty() || _virtualRoot.front() != '/')
        _virtualRoot.insert(_virtualRoot.begin(), '/');
    if (_virtualRoot.back() != '/')
        _virtualRoot.push_back('/');
    _indexPages = indexPages && !indexPages->empty() ? *indexPages : DefaultIndexPages();
}

// The root itself, or below root + "/". The path is normalised (no "." or
// ".." left), so a string prefix ending in '/' compares whole components.
bool HttpdUrlMap::Contained(const std::string& normalised) const
{
    if (_rootNoSlash == "/")
        return !normalised.empty() && normalised.front() == '/';
    std::string_view p = normalised;
    if (p.size() > 1 && p.back() == '/')
        p.remove_suffix(1);
    if (p == _rootNoSlash)
        return true;
    // The character after the prefix decides: with root "/srv/site", the path "/srv/site2/a" has a
    // '2' at index 9 and is rejected.
    return p.size() > _rootNoSlash.size() && p.starts_with(_rootNoSlash) && p[_rootNoSlash.size()] == '/';
}

bool HttpdUrlMap::NamesTheRoot(std::string_view url) const
{
    // Goes by length: with virtual root "/app/", any url under five characters counts as the root,
    // "/app" among them. A url that gets false here is therefore not empty, which lets MapPath and
    // TryParsePathInfo call front() on theirs.
    return url.empty() || url == _virtualRoot || url.size() < _virtualRoot.size() ||
           (url.size() + 1 == _virtualRoot.size() && _virtualRoot.starts_with(url));
}

std::optional<HttpdUrlMap::MappedPath> HttpdUrlMap::MapPath(std::string_view url)
{
    if (NamesTheRoot(url))
        return MappedPath{_rootPath, true};
    if (url.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string key(url);
    {
        std::shared_lock lock(_pathLock);
        if (auto it = _pathCache.find(key); it != _pathCache.end())
            return it->second;
    }
    std::string u = url.front() == '/' ? key : "/" + key;
    // The virtual root is taken off by its length: with "/app/", "/app/docs/a.htm" loses five
    // characters and leaves "docs/a.htm".
    std::string rest = u.size() > _virtualRoot.size() ? u.substr(_virtualRoot.size()) : std::string();
    std::string full = NormalPath(_rootPath + rest);
    // Must follow the normalising and come before the stat. Under "/srv/site/", a rest of "../etc"
    // has become "/srv/etc" by now and is refused without a look at the disk.
    if (!Contained(full))
        return std::nullopt;
    const Kind kind = StatKind(full);
    MappedPath result{std::move(full), kind == Kind::Directory, kind == Kind::Refused ? EACCES : 0};
    // Only what exists is remembered: a later file or directory at a path
    // that was missing (or could not be searched) is found.
    if (kind != Kind::None && kind != Kind::Refused) {
        std::unique_lock lock(_pathLock);
        // A full cache evicts nothing; new paths are then looked up each time. If two threads
        // missed the same key together, emplace keeps the first entry.
        if (_pathCache.size() < kMaxCacheEntries)
            _pathCache.emplace(std::move(key), result);
    }
    return result;
}

HttpdUrlMap::TargetFile HttpdUrlMap::TargetFilePathAndName(std::string_view rawUrl)
{
    TargetFile found;
    const std::string url = Decoded(rawUrl);
    auto mapped = MapPath(url);
    if (!mapped)
        return found;
    const std::string& path = mapped->Path;
    if (!path.starts_with(_rootPath) && path + "/" != _rootPath)
        return found;
    // Not found; a refused stat is named.
    const auto refused = [&found](const std::string& file, int error) {
        if (error != EACCES)
            return false;
        found.RefusedFile = file;
        found.RefusedError = error;
        return true;
    };
    if (!mapped->IsDirectory) {
        int error = mapped->RefusedError;
        // The file is looked at again even when MapPath found one, because that answer may come
        // from the cache and the file may be gone since. A refusal already known skips this second
        // stat.
        if (error == 0 && (found.Stat = FileStat::Of(path, &error))) {
            found.File = path;
            found.MappedUrl = url;
        } else {
            refused(path, error);
        }
        return found;
    }
    const bool urlSlash = !url.empty() && url.back() == '/';
    if (urlSlash && path.back() == '/') {
        for (const std::string& page : _indexPages) {
            std::string file = path + page;
            int error = 0;
            // Stat is assigned on every turn, so it ends up empty when no page matches.
            if ((found.Stat = FileStat::Of(file, &error))) {
                found.File = std::move(file);
                found.MappedUrl = url + page;
                break;
            }
            // A folder that cannot be searched refuses every page alike.
            if (refused(file, error))
                break;
        }
        return found;
    }
    // "/app" under virtual root "/app/" maps to the root folder and gets the flag. An empty url
    // does not, as there is nothing to append a '/' to.
    found.DirectoryWithoutSlash = !urlSlash && !url.empty();
    return found;
}

// The mapped path of every prefix comes from one normalising pass over the
// path; the levels are looked at from the root down, so the candidates (the
// prefixes that end a segment holding a dot, from the last) below a level
// that is not a folder cost nothing. Answers as mapping each prefix on its
// own would: a folder ends the search, a file is the answer.
bool HttpdUrlMap::TryParsePathInfo(RequestPathFields& request)
{
    const std::string path = Decoded(request.Path);
    const auto firstDot = path.find('.');
    // Path info needs a dot with a '/' somewhere after it: "/a/page.php/x" goes on, "/a/page.php"
    // leaves here without touching the disk.
    if (firstDot == std::string::npos || path.find('/', firstDot) == std::string::npos)
        return false;
    if (NamesTheRoot(path)) {
        request.Path = path;
        return false;
    }
    if (path.find('\0') != std::string::npos)
        return false;

    // The part of the path that follows the virtual root, as MapPath takes
    // it (a path without its leading '/' is read as if it had one).
    const size_t restStart = _virtualRoot.size() - (path.front() == '/' ? 0 : 1);
    // slash is the index of the '/' that ends the prefix, point the place in the levels that the
    // prefix maps to.
    struct Candidate {
        size_t slash;
        MappedPathLevels::Point point;
    };
    std::vector<Candidate> candidates;
    MappedPathLevels levels(_rootPath, static_cast<size_t>(std::count(path.begin(), path.end(), '/')) + 1);
    const MappedPathLevels::Point root = levels.Here();
    size_t segmentStart = 0;
    bool dotInSegment = false;
    // Runs one past the end so that the last segment is stepped too. With virtual root "/",
    // "/a/page.php/x/y" steps "a", "page.php", "x" and "y" and leaves one candidate, with its
    // slash at index 11.
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') {
            dotInSegment = dotInSegment || path[i] == '.';
            continue;
        }
        if (i > restStart) {
            const size_t from = std::max(segmentStart, restStart);
            levels.Step(std::string_view(path).substr(from, i - from));
        }
        if (i < path.size() && dotInSegment)
            candidates.push_back({i, i > restStart ? levels.Here() : root});
        segmentStart = i + 1;
        dotInSegment = false;
    }

    const MappedPathLevels::Point whole = levels.Here();
    if (!levels.Inside(whole))
        return false;
    // The decoded path is left in the request for the caller, which goes on to look for an index
    // page or ask for a redirect.
    if (levels.KindOf(whole) == MappedPathLevels::Kind::Folder) {
        request.Path = path;
        return false;
    }
    // The longest prefix that is a file wins. For "/v1.2/readme" the only candidate, "/v1.2", is a
    // folder, so the answer is false and the caller maps the whole path as a plain file.
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
        std::string_view prefix = std::string_view(path).substr(0, it->slash);
        if (NamesTheRoot(prefix) || !levels.Inside(it->point))
            return false;
        const MappedPathLevels::Kind kind = levels.KindOf(it->point);
        if (kind == MappedPathLevels::Kind::Folder)
            return false;
        if (kind == MappedPathLevels::Kind::File) {
            request.PhysicalFile = levels.PathOf(it->point);
            request.PhysicalStat = levels.StatOf(it->point);
            request.MappedPath = prefix;
            // Keeps its leading '/': "/a/page.php/x/y" splits into "/a/page.php" and "/x/y".
            request.PathInfo = path.substr(it->slash);
            return true;
        }
    }
    return false;
}

void HttpdUrlMap::CacheUrl(const std::string& path, UrlEntry entry)
{
    std::unique_lock lock(_urlLock);
    // At the limit even a key already present is not updated.
    if (_urlCache.size() < kMaxCacheEntries)
        _urlCache.insert_or_assign(path, std::move(entry));
}

HttpdUrlMap::Memo& HttpdUrlMap::ThreadMemo() const
{
    thread_local std::unordered_map<uint64_t, Memo> memos;
    // Found by id and not by address, since a new map may be allocated where a destroyed one lay.
    // The reference returned holds until a clear() on this thread, so use it within the one call.
    if (auto it = memos.find(_id); it != memos.end())
        return it->second;
    if (memos.size() >= kMemoMaps)
        memos.clear();  // maps of unloaded sites go with the rest
    return memos[_id];
}

bool HttpdUrlMap::TryGetTargetFilePathAndName(RequestPathFields& request, bool& directoryWithoutSlash)
{
    directoryWithoutSlash = false;
    request.RefusedFile.clear();
    request.RefusedError = 0;
    if (request.Path.empty())
        return false;
    // Copied by assignment into this thread's entry and swapped into the
    // request: the strings keep their memory from request to request.
    thread_local UrlEntry hit;
    Memo& memo = ThreadMemo();
    bool found = false;
    const auto mine = memo.find(request.Path);
    if (mine != memo.end()) {
        hit.MappedPath = mine->second.MappedPath;
        hit.File = mine->second.File;
        hit.PathInfo = mine->second.PathInfo;
        found = true;
    } else {
        std::shared_lock lock(_urlLock);
        if (auto it = _urlCache.find(request.Path); it != _urlCache.end()) {
            // Copied while the lock is held; another thread may erase the entry once it is
            // released.
            hit.MappedPath = it->second.MappedPath;
            hit.File = it->second.File;
            hit.PathInfo = it->second.PathInfo;
            found = true;
        }
    }
    if (found) {
        if ((request.PhysicalStat = FileStat::Of(hit.File))) {
            // Only an answer from the shared cache that passed its stat enters the memo, so a URL
            // gets there on its second request at the earliest. The copy has to precede the swaps,
            // which leave the request's old strings in hit.
            if (mine == memo.end() && memo.size() < kMemoEntries)
                memo.emplace(request.Path, hit);
            request.PhysicalFile.swap(hit.File);
            request.MappedPath.swap(hit.MappedPath);
            request.PathInfo.swap(hit.PathInfo);
            return true;
        }
        // Other threads may still hold this answer in their memos; each drops it when its own stat
        // fails.
        if (mine != memo.end())
            memo.erase(mine);
        std::unique_lock lock(_urlLock);
        _urlCache.erase(request.Path);
    }
    // Taken before TryParsePathInfo, which may put the decoded path into request.Path. The lookups
    // above use the path as it came in, so the answer must be stored under that.
    const std::string key = request.Path;
    if (TryParsePathInfo(request)) {
        CacheUrl(key, {request.MappedPath, request.PhysicalFile, request.PathInfo});
        return true;
    }
    TargetFile target = TargetFilePathAndName(request.Path);
    // Neither this answer nor a failure below is cached, so a folder or file that changes is
    // noticed on the next request.
    if (target.DirectoryWithoutSlash) {
        directoryWithoutSlash = true;
        return false;
    }
    if (target.File.empty()) {
        request.RefusedFile = std::move(target.RefusedFile);
        request.RefusedError = target.RefusedError;
        return false;
    }
    request.MappedPath = std::move(target.MappedUrl);
    request.PhysicalFile = std::move(target.File);
    request.PhysicalStat = target.Stat;
    request.PathInfo.clear();
    CacheUrl(key, {request.MappedPath, request.PhysicalFile, {}});
    return true;
}

std::size_t HttpdUrlMap::CachedUrls() const
{
    std::shared_lock lock(_urlLock);
    return _urlCache.size();
}

std::size_t HttpdUrlMap::CachedPaths() const
{
    std::shared_lock lock(_pathLock);
    return _pathCache.size();
}

}  // namespace QelHttpd
