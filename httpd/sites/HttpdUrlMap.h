// Maps a site's request paths to files under its root directory: index
// pages, directories named without their trailing '/', and path info after
// a file name. Every mapped path is checked to lie inside the root, for
// every caller. Answers are cached; the caches are bounded and only hold
// things that exist. A stat refused for want of permission is told apart
// from a missing path, and not cached either.
#pragma once

#include "httpd/connection/RequestPathFields.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace QelHttpd {

class HttpdUrlMap {
public:
    static constexpr std::size_t kMaxCacheEntries = 20000;

    struct MappedPath {
        std::string Path;  // full path; ends in '/' for the root
        bool IsDirectory = false;
        // EACCES when the stat of Path was refused (a folder on the way
        // cannot be searched); such an answer is not cached.
        int RefusedError = 0;
    };

    struct TargetFile {
        std::string File;
        std::optional<FileStat> Stat;
        std::string MappedUrl;
        bool DirectoryWithoutSlash = false;
        // File empty: the path whose stat was refused, and the error.
        std::string RefusedFile;
        int RefusedError = 0;
    };

    // rootPath ends in '/', virtualRoot begins and ends in '/'. No index
    // pages means the built-in list.
    HttpdUrlMap(std::string rootPath, std::string virtualRoot,
                const std::optional<std::vector<std::string>>& indexPages);
    HttpdUrlMap(const HttpdUrlMap&) = delete;
    HttpdUrlMap& operator=(const HttpdUrlMap&) = delete;

    // The full path of a URL path; none when it would lie outside the root.
    std::optional<MappedPath> MapPath(std::string_view url);
    // File, mapped URL and the directory-without-slash flag (the caller
    // redirects to the url with '/'). File empty: nothing found.
    TargetFile TargetFilePathAndName(std::string_view url);
    // Sets the request's physical file, mapped path and path info when its
    // path names a file; directoryWithoutSlash asks for a redirect. A file
    // whose stat was refused for want of permission is not found either,
    // but named in the request's refused file and error.
    bool TryGetTargetFilePathAndName(RequestPathFields& request, bool& directoryWithoutSlash);
    // A file name with an extension followed by more segments.
    bool TryParsePathInfo(RequestPathFields& request);

    const std::string& RootPath() const { return _rootPath; }
    const std::string& VirtualRoot() const { return _virtualRoot; }
    const std::vector<std::string>& IndexPages() const { return _indexPages; }
    std::size_t CachedUrls() const;
    std::size_t CachedPaths() const;

    static const std::vector<std::string>& DefaultIndexPages();

private:
    struct UrlEntry {
        std::string MappedPath;
        std::string File;
        std::string PathInfo;
    };

    // A URL that MapPath answers with the root folder without a look.
    bool NamesTheRoot(std::string_view url) const;
    bool Contained(const std::string& normalised) const;
    void CacheUrl(const std::string& path, UrlEntry entry);

    // Each thread remembers the answers it used last, per map, so a
    // repeated URL takes no shared lock. A hit is still checked with the
    // file's stat, as a hit in the shared cache is.
    static constexpr std::size_t kMemoEntries = 256;
    static constexpr std::size_t kMemoMaps = 16;
    using Memo = std::unordered_map<std::string, UrlEntry>;
    Memo& ThreadMemo() const;

    // Never reused: keys this map's answers in the threads' memos.
    const uint64_t _id;
    std::string _rootPath;
    std::string _rootNoSlash;  // "/" stays "/"
    std::string _virtualRoot;
    std::vector<std::string> _indexPages;

    mutable std::shared_mutex _urlLock;
    std::unordered_map<std::string, UrlEntry> _urlCache;
    mutable std::shared_mutex _pathLock;
    std::unordered_map<std::string, MappedPath> _pathCache;
};

}  // namespace QelHttpd
