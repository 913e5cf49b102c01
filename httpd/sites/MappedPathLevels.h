// The levels of a URL path mapped under a site root, normalised in one pass
// ('.' stays, '..' climbs, empty segments vanish) the way the URL map
// normalises one path, so every prefix of the URL has its mapped path at
// hand without being normalised again. A level is looked at with one stat,
// and only once its parent is known to be a folder: nothing below a level
// that is not a folder can exist, so it is not looked at.
#pragma once

#include "httpd/connection/FileStat.h"

#include <string>
#include <string_view>
#include <vector>

namespace QelHttpd {

// The path as std::filesystem's lexically_normal gives it, in one pass and
// one allocation for an absolute path (whatever its count of segments).
std::string NormalPath(std::string_view path);

class MappedPathLevels {
public:
    enum class Kind { Folder, File, Absent };

    // Where the mapped path stands after some segments: a level, and
    // whether the text ends in '/' (after "." or ".." or an empty segment),
    // which only a folder satisfies.
    struct Point {
        int level = 0;
        bool trailingSlash = false;
    };

    // rootPath is normalised and ends in '/'. The texts of the root and of
    // the segments must outlive this object; room is made for segments.
    MappedPathLevels(std::string_view rootPath, size_t segments);

    // Appends one segment (no '/') of the path that follows the root.
    void Step(std::string_view segment);
    Point Here() const { return here_; }

    // The site root itself or below it.
    bool Inside(Point point) const { return levels_[static_cast<size_t>(point.level)].inside; }
    // Stats the levels down to point that have not been looked at, from the
    // root down; only for a point inside.
    Kind KindOf(Point point);
    // The normalised full path of a point inside, without a trailing '/'
    // (but the root keeps its own).
    std::string PathOf(Point point) const { return PathOf(point.level); }
    // The stat of a point whose kind is File.
    FileStat StatOf(Point point) const
    {
        return stats_[static_cast<size_t>(levels_[static_cast<size_t>(point.level)].stat)];
    }

private:
    struct Level {
        std::string_view name;
        int parent = -1;
        int stat = -1;  // in stats_, for a file
        bool inside = false;
        bool known = false;
        Kind kind = Kind::Absent;
    };

    std::string PathOf(int level) const;
    int AddLevel(int parent, std::string_view name, bool inside);

    std::string_view rootPath_;
    bool absolute_ = true;
    int siteRoot_ = 0;  // the level of rootPath itself
    int escaped_ = -1;  // above the base of a relative root, once reached
    std::vector<Level> levels_;
    std::vector<FileStat> stats_;
    Point here_;
};

}  // namespace QelHttpd
