// The names the main server loads as sites, and so the only names the log
// daemon looks for in the site folder: valid UTF-8, not empty, without NUL,
// control characters or '/', not starting with '.' or '~' and not ending
// with '~' (editor back-ups and hidden files are no sites).
#pragma once

#include <string_view>

namespace QelLogServer {

bool IsLoadableSiteName(std::string_view name) noexcept;

}  // namespace QelLogServer
