// The target one proxied request was connected to, as the request head and
// the redirect rewriting need it.
#pragma once

#include <cstdint>
#include <string>

namespace QelHttpd::Bridge {

struct ConnectedTarget {
    std::string Host;
    int32_t Port = 80;
    // Target and virtual path without a trailing '/' ("/" stays "/").
    std::string Path = "/";
    std::string VirtualPath = "/";
    bool Https = false;
    // Send the client's host name instead of the target's.
    bool HostFixed = false;
    // The request's host name, without port.
    std::string RequestHost;

    const char* Scheme() const noexcept { return Https ? "https" : "http"; }
    int32_t DefaultPort() const noexcept { return Https ? 443 : 80; }
    // The "Host" sent to the target: a port other than 80 is named.
    std::string HostSent() const;
    // The same without the scheme's default port.
    std::string HostSentNoDefaultPort() const;
};

}  // namespace QelHttpd::Bridge
