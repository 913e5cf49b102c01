// One socket endpoint as a value: an IPv4 or IPv6 address with its port, or
// a unix socket path ('@' first for an abstract name). The default value is
// the empty address (Family 0).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace QelCommon {

struct QelNetAddress {
    // AF_INET, AF_INET6 or AF_UNIX (from the constant table); 0 = empty.
    uint16_t Family = 0;
    // Host order; 0 for unix addresses.
    uint16_t Port = 0;
    // Dotted IPv4, eight hexadecimal IPv6 groups, or the unix path.
    std::string Address;
    // IPv4 value in network order (first octet in the lowest byte). An
    // IPv4-mapped IPv6 address carries its IPv4 value here too, so address
    // lists match IPv4 peers of dual-stack listeners. 0 otherwise.
    uint32_t Address_In = 0;
    // The eight IPv6 groups in host order; none for other families.
    std::optional<std::array<uint16_t, 8>> Address_In6;
    // Identifies the host: the IPv4 value (also for IPv4-mapped IPv6); for
    // native IPv6 the /64 prefix (first 8 address bytes read as a
    // little-endian number), so a peer cannot pose as many hosts by
    // changing its interface id. 0 for unix.
    uint64_t AddressID = 0;

    QelNetAddress() noexcept = default;
    // IPv4; addr in network order, port in host order.
    QelNetAddress(uint32_t addr, uint16_t port);
    // Unix path (an abstract name starts with '@').
    explicit QelNetAddress(std::string path);
    // IPv6: the 16 address bytes as eight 16-bit groups in network order
    // (as they lie in memory); port in host order.
    QelNetAddress(const std::array<uint16_t, 8>& addr6, uint16_t port);

    bool IsEmpty() const noexcept { return Family == 0; }
    const std::string& ToString() const noexcept { return Address; }

    friend bool operator==(const QelNetAddress&, const QelNetAddress&) = default;
};

class QelNetAddressHelper {
public:
    // getsockname / getpeername decoded. true when the address is not
    // empty; on a failed call the address is empty and err the errno.
    static bool TryGetLocalNetAddress(int fd, QelNetAddress& address, int& err);
    static bool TryGetRemoteNetAddress(int fd, QelNetAddress& address, int& err);

    // A raw socket address as the kernel returns it; size is the length
    // the call reported (cut to the buffer).
    static QelNetAddress ParseAddressInfo(std::span<const uint8_t> buffer);
    static QelNetAddress ParseAddressInfo(const uint8_t* lpbuffer, int size);

    // Port in host order for IPv4 and IPv6, 0 for other families, -1 when
    // the call fails.
    static int32_t GetLocalPort(int fd) noexcept;
    static int32_t GetRemotePort(int fd) noexcept;

    // Whether descriptor sck now belongs to another connection than the one
    // whose ports were remembered: false when a remembered port is unknown
    // (the product of the two is 0 or less); else true when the current
    // remote port is known and differs.
    static bool PortIsChanged(int sck, int32_t last_local_port, int32_t last_remote_port) noexcept;

    // 127.0.0.0/8 (also IPv4-mapped) or ::1.
    static bool IsLoopback(const QelNetAddress& address) noexcept;

    // Buffer size for getsockname/getpeername.
    static int AddressBufferSize() noexcept;
};

}  // namespace QelCommon
