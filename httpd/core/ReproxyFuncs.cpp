#include "httpd/core/ReproxyFuncs.h"

namespace QelHttpd {

std::shared_ptr<ReproxyRule> ReproxyFuncs::ParseSiteProxy(std::string_view)
{
    // No reverse proxy yet: every line is skipped.
    return nullptr;
}

}  // namespace QelHttpd
