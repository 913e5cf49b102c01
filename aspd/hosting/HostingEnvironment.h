// What the runtime knows of how its application is hosted, one set per
// context: the application id (the context's ".appId" item), whether a
// host set it up, and the site name the host gave it.
#pragma once

#include <memory>
#include <string>

namespace QelAspd::Hosting {

class AppDomain;

class HostingEnvironment {
public:
    explicit HostingEnvironment(AppDomain& domain) : _domain(domain) {}

    // The current context's; none in the worker itself.
    static std::shared_ptr<HostingEnvironment> Current();

    // Empty when the context has no application id.
    std::string ApplicationID() const;

    // Set by the host before the first request, read afterwards.
    bool IsHosted = false;
    std::string SiteName;

private:
    AppDomain& _domain;
};

}  // namespace QelAspd::Hosting
