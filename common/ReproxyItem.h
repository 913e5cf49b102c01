// One "virtual path = target URI" line naming where a path of a site is
// passed on to. The main server's own proxy rules have a richer syntax
// (several targets, options) and their own parser; this record is the
// plain form the common library offers its programs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace QelCommon::SiteConfig {

struct ReproxyItem {
    // The site's path that is passed on, as written (trimmed).
    std::string VirtualPath;
    // The target's address when it is known apart from its host name;
    // Parse leaves it empty.
    std::string TargetIP;
    // The URI's port, else its scheme's default (80 for http and ws, 443
    // for https and wss, 21 for ftp), else -1.
    int32_t TargetPort = 80;
    // The URI's scheme, lower-cased.
    std::string TargetProtocol = "http";
    // The URI's path, without query and fragment, ending with '/'.
    std::string TargetPath = "/";
    // The URI's host, lower-cased; an IPv6 literal without its brackets.
    std::string TargetHost;
    // Whether the target's host (and port) replace the client's Host
    // value; Parse leaves both false.
    bool HostFixed = false;
    bool HostPortFixed = false;

    // None for an empty line, one without "=" or with it first or last,
    // and one whose target is no absolute URI with a host
    // ("scheme://[userinfo@]host[:port][/path][?query][#fragment]").
    static std::optional<ReproxyItem> Parse(std::string_view line);
};

}  // namespace QelCommon::SiteConfig
