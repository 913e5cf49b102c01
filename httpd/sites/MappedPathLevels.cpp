#include "httpd/sites/MappedPathLevels.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

namespace QelHttpd {

std::string NormalPath(std::string_view path)
{
    // A relative path, or one of slashes only (which the library leaves as
    // it is), never comes from an absolute root and a URL: the library's.
    if (!path.starts_with('/') || path.find_first_not_of('/') == std::string_view::npos)
        return std::filesystem::path(path).lexically_normal().string();
    // Every kept name is followed by '/' while the path is read; the last
    // one loses it unless the path ends in a folder's form ("/", "/.",
    // "/..").
    std::string out;
    out.reserve(path.size() + 1);
    out.push_back('/');
    bool endsAsFolder = true;
    for (size_t start = 1; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view segment = path.substr(start, end - start);
        start = end + 1;
        endsAsFolder = segment.empty() || segment == "." || segment == "..";
        if (segment == "..") {
            if (out.size() > 1)
                out.resize(out.rfind('/', out.size() - 2) + 1);
        } else if (!endsAsFolder) {
            out.append(segment);
            out.push_back('/');
        }
    }
    if (!endsAsFolder && out.size() > 1)
        out.pop_back();
    return out;
}

MappedPathLevels::MappedPathLevels(std::string_view rootPath, size_t segments) : rootPath_(rootPath)
{
    absolute_ = rootPath.starts_with('/');
    levels_.reserve(segments + static_cast<size_t>(std::count(rootPath.begin(), rootPath.end(), '/')) + 2);
    levels_.push_back(Level{});  // "/" or, for a relative root, its base
    for (size_t start = 0; start < rootPath.size();) {
        size_t end = rootPath.find('/', start);
        if (end == std::string_view::npos)
            end = rootPath.size();
        if (end > start)
            AddLevel(static_cast<int>(levels_.size()) - 1, rootPath.substr(start, end - start), false);
        start = end + 1;
    }
    siteRoot_ = static_cast<int>(levels_.size()) - 1;
    levels_.back().inside = true;
    here_.level = siteRoot_;
}

void MappedPathLevels::Step(std::string_view segment)
{
    if (segment.empty() || segment == ".") {
        here_.trailingSlash = true;
        return;
    }
    here_.trailingSlash = segment == "..";
    const int level = here_.level;
    if (segment == "..") {
        if (level == escaped_)
            return;
        if (level == 0) {
            // An absolute path stays at "/"; a relative one climbs out of
            // reach of the root for good.
            if (!absolute_ && escaped_ < 0) {
                escaped_ = static_cast<int>(levels_.size());
                levels_.push_back(Level{});
            }
            here_.level = absolute_ ? 0 : escaped_;
            return;
        }
        here_.level = levels_[static_cast<size_t>(level)].parent;
        return;
    }
    // Back down the root's own path: the same levels again.
    if (level < siteRoot_ && levels_[static_cast<size_t>(level) + 1].name == segment) {
        here_.level = level + 1;
        return;
    }
    here_.level = AddLevel(level, segment, levels_[static_cast<size_t>(level)].inside);
}

int MappedPathLevels::AddLevel(int parent, std::string_view name, bool inside)
{
    Level& level = levels_.emplace_back();
    level.parent = parent;
    level.name = name;
    level.inside = inside;
    return static_cast<int>(levels_.size()) - 1;
}

MappedPathLevels::Kind MappedPathLevels::KindOf(Point point)
{
    // The levels not yet looked at, from point up to a known one or the
    // root; then looked at from the top down.
    std::vector<int> unknown;
    for (int i = point.level; !levels_[static_cast<size_t>(i)].known; i = levels_[static_cast<size_t>(i)].parent) {
        unknown.push_back(i);
        if (i == siteRoot_)
            break;
    }
    for (auto it = unknown.rbegin(); it != unknown.rend(); ++it) {
        Level& level = levels_[static_cast<size_t>(*it)];
        level.known = true;
        if (*it != siteRoot_ && levels_[static_cast<size_t>(level.parent)].kind != Kind::Folder) {
            level.kind = Kind::Absent;
            continue;
        }
        int error = 0;
        const std::optional<FileStat> stat = FileStat::Of(PathOf(*it), &error);
        level.kind = stat ? Kind::File : error == EISDIR ? Kind::Folder : Kind::Absent;
        if (stat) {
            level.stat = static_cast<int>(stats_.size());
            stats_.push_back(*stat);
        }
    }
    const Kind kind = levels_[static_cast<size_t>(point.level)].kind;
    if (point.trailingSlash && point.level != siteRoot_ && kind != Kind::Folder)
        return Kind::Absent;
    return kind;
}

std::string MappedPathLevels::PathOf(int level) const
{
    size_t size = rootPath_.size();
    int depth = 0;
    for (int i = level; i != siteRoot_; i = levels_[static_cast<size_t>(i)].parent, ++depth)
        size += levels_[static_cast<size_t>(i)].name.size() + 1;
    std::string path(size - (depth > 0 ? 1 : 0), '/');
    path.replace(0, rootPath_.size(), rootPath_);
    size_t end = path.size();
    for (int i = level; i != siteRoot_; i = levels_[static_cast<size_t>(i)].parent) {
        const std::string_view name = levels_[static_cast<size_t>(i)].name;
        end -= name.size();
        path.replace(end, name.size(), name);
        --end;  // the '/' before it
    }
    return path;
}

}  // namespace QelHttpd
