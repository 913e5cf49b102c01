// A connected proxy target as the tests build it; the client asked for
// "site.test".
#pragma once

#include "httpd/proxy/ReproxyTarget.h"

#include <string>
#include <utility>

namespace QelHttpd::Bridge::Testing {

inline ConnectedTarget Target(std::string host, int port, std::string path, std::string vpath, bool https = false,
                              bool hostFixed = false)
{
    ConnectedTarget t;
    t.Host = std::move(host);
    t.Port = port;
    t.Path = std::move(path);
    t.VirtualPath = std::move(vpath);
    t.Https = https;
    t.HostFixed = hostFixed;
    t.RequestHost = "site.test";
    return t;
}

}  // namespace QelHttpd::Bridge::Testing
