// The parts of a request that the URL map and the rewrite rules read and
// change. The request record of the intake carries them (it derives from
// this), so both work on a plain value in tests.
#pragma once

#include "httpd/connection/FileStat.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace QelHttpd {

struct RequestPathFields {
    // Safe URL path, starting with '/'.
    std::string Path;
    // The URL path that names the file actually served.
    std::string MappedPath;
    // Query text after '?', without it.
    std::string QueryString;
    // The query's ASCII bytes; none when there is no query.
    std::optional<std::vector<uint8_t>> QueryBytes;
    // The file under the site root that answers the request.
    std::string PhysicalFile;
    // PhysicalFile's stat as the URL map found it; none when not known.
    std::optional<FileStat> PhysicalStat;
    // What follows the file name in the path ("/a/b" of "/x.php/a/b").
    std::string PathInfo;
    // No file found because the URL map's stat of this path was refused
    // (a folder on the way cannot be searched): the path and the errno.
    std::string RefusedFile;
    int RefusedError = 0;
};

}  // namespace QelHttpd
