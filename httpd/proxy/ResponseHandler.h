// Rewrites the "Location" of a target's redirect so that it leads the
// client back through the proxy: the target's authority becomes the
// client's "Host", and a path under the target path moves under the
// virtual path. Locations on other hosts stay as they are.
#pragma once

#include "httpd/proxy/ReproxyTarget.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace QelHttpd::Bridge {

class ResponseHandler {
public:
    // clientScheme: "http" or "https" of the client connection.
    ResponseHandler(ConnectedTarget target, std::string originalHost, std::string clientScheme);

    // The value the client gets; none when it stays as it is.
    std::optional<std::string> RewriteLocation(std::string_view value) const;

    // buffer: the relay buffer (its size is the room); length: the bytes in
    // it, a complete response head first. Rewrites the Location line of a
    // 301, 302, 303, 307 or 308 in place. false when the new line does not
    // fit (nothing changed then).
    bool ParseLocation(std::span<uint8_t> buffer, size_t& length) const;

private:
    size_t MatchAuthority(std::string_view rest) const;

    ConnectedTarget target_;
    std::string originalHost_;
    std::string clientScheme_;
};

}  // namespace QelHttpd::Bridge
