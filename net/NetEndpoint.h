// The peer address of an accepted connection, as the kernel reported it.
// A stand-in for the common library's address type: it keeps the raw
// socket address and answers the few questions the acceptors' callers ask.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <sys/socket.h>

namespace QelNetEngine {

class NetEndpoint {
public:
    NetEndpoint() noexcept = default;
    // From a raw socket address of length bytes (as accept or getpeername
    // returned them); longer input is cut to the storage size.
    static NetEndpoint ParseAddressInfo(std::span<const uint8_t> raw) noexcept;

    int Family() const noexcept { return length_ >= sizeof(sa_family_t) ? storage_.ss_family : 0; }
    // Host order; 0 for addresses without a port.
    uint16_t Port() const noexcept;
    // "1.2.3.4", "::1", a unix path, or "" when empty.
    std::string Address() const;
    bool Empty() const noexcept { return Family() == 0; }

private:
    sockaddr_storage storage_{};
    socklen_t length_ = 0;
};

}  // namespace QelNetEngine
