/*
 * Finds the hosting data kept as a per-context static of the current application domain, and reads
 * the application id from that domain's data on each call.
 */
#include "aspd/hosting/HostingEnvironment.h"

#include "aspd/hosting/AppDomain.h"

namespace QelAspd::Hosting {

std::shared_ptr<HostingEnvironment> HostingEnvironment::Current()
{
    const auto domain = AppDomain::CurrentDomain();
    return domain ? domain->Statics<HostingEnvironment>() : nullptr;
}

std::string HostingEnvironment::ApplicationID() const { return _domain.GetDataText(DataKeys::AppId).value_or(""); }

}  // namespace QelAspd::Hosting
