// Unix socket addresses of the bridges' targets, built once per path and
// kept for the life of the process.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace QelHttpd::Bridge {

class UnixAddressPool {
public:
    using Address = std::shared_ptr<const std::vector<uint8_t>>;

    // Throws what UnixSocketApis::CreateSockaddr_un throws for a bad path.
    static Address GetUnixAddress(std::string_view path);
};

}  // namespace QelHttpd::Bridge
