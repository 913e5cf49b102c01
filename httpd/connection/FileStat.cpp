#include "httpd/connection/FileStat.h"

#include <sys/stat.h>

namespace QelHttpd {

std::optional<FileStat> FileStat::Of(const std::string& path)
{
    struct stat st {};
    if (path.empty() || path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode))
        return std::nullopt;
    return FileStat{static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                    static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<uint64_t>(st.st_ino),
                    static_cast<uint64_t>(st.st_dev)};
}

}  // namespace QelHttpd
