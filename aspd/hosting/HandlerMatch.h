// Whether a handler entry of web.config claims a request: its verb list
// and its path list ("*", "*.ext", a file name below the application, or
// a wildcard pattern), matched without regard to case.
#pragma once

#include "aspd/hosting/WebConfiguration.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QelAspd::Hosting {

class HandlerMatch {
public:
    // Whether the entry's path list matches a virtual path of an
    // application at appVirtualPath. "*" matches nothing, or everything
    // with catchAllMatches.
    static bool PathMatches(const HandlerEntry& handler, std::string_view uri, std::string_view appVirtualPath,
                            bool catchAllMatches = false);
    // None for "*", else the verbs split at ','.
    static std::optional<std::vector<std::string>> SplitVerbs(std::string_view verb);
    static bool VerbMatches(const HandlerEntry& handler, std::string_view verb);
};

}  // namespace QelAspd::Hosting
