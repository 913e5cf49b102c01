/*
 * Reads socket endpoints from the kernel and decodes them into address values. A getsockname or
 * getpeername call fills a zeroed stack buffer through FetchAddress; TryGet passes those bytes to
 * ParseAddressInfo, which picks a constructor by address family. PortOf takes the same fetch but
 * reads the port straight from the bytes, so it builds no strings. IPv4 values stay in network
 * order throughout, while ports and IPv6 groups are turned to host order.
 */
#include "common/QelNetAddress.h"

#include "common/Libc.h"
#include "common/OsDefs.h"
#include "common/UnixSocketApis.h"

#include <algorithm>
#include <cstring>

namespace QelCommon {

namespace {

struct Families {
    uint16_t inet;
    uint16_t inet6;
    uint16_t unix_;
};

// The family numbers are looked up once, on the first call; initialization of a local static is
// thread-safe.
const Families& Fam() noexcept
{
    static const Families f{
        static_cast<uint16_t>(OsDefs::Get(Def::AfInet)),
        static_cast<uint16_t>(OsDefs::Get(Def::AfInet6)),
        static_cast<uint16_t>(OsDefs::Get(Def::AfUnix)),
    };
    return f;
}

// Dotted text of a network-order IPv4 value.
std::string DottedText(uint32_t netAddr)
{
    uint8_t b[4];
    // Copying the bytes keeps their memory order, so b[0] is the first octet on any host.
    std::memcpy(b, &netAddr, 4);
    std::string s;
    s.reserve(15);
    for (int i = 0; i < 4; ++i) {
        if (i)
            s += '.';
        s += std::to_string(b[i]);
    }
    return s;
}

// Leading zeros are dropped within a group, but runs of zero groups are not shortened to "::":
// 2001:db8::1 becomes "2001:db8:0:0:0:0:0:1". The longest result is 8 * 4 digits plus 7 colons, 39
// characters.
std::string HexGroups(const std::array<uint16_t, 8>& groups)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(39);
    for (int i = 0; i < 8; ++i) {
        if (i)
            s += ':';
        uint16_t g = groups[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            int digit = (g >> shift) & 0xF;
            // For 0x0db8 the first zero is skipped and "db8" written; the shift == 0 case makes a
            // zero group print one "0".
            if (digit || started || shift == 0) {
                s += kHex[digit];
                started = true;
            }
        }
    }
    return s;
}

uint16_t Be16(const uint8_t* p) noexcept { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

using Fetch = int (*)(int, ::sockaddr*, int&) noexcept;

// len goes in as the buffer's capacity and comes back as the length the call reported. The zeroing
// matters to PortOf, which reads the first four bytes without looking at len.
int FetchAddress(Fetch fetch, int fd, uint8_t (&buf)[112], int& len) noexcept
{
    std::memset(buf, 0, sizeof buf);
    len = QelNetAddressHelper::AddressBufferSize();
    return fetch(fd, reinterpret_cast<::sockaddr*>(buf), len);
}

bool TryGet(Fetch fetch, int fd, QelNetAddress& address, int& err)
{
    uint8_t buf[112];
    int len = 0;
    if (FetchAddress(fetch, fd, buf, len) != 0) {
        // Read before address is assigned, since later library calls may overwrite errno.
        err = Libc::LastErrno();
        address = QelNetAddress();
        return false;
    }
    err = 0;
    // The kernel can report a length larger than the space it was given, so it is cut before
    // parsing.
    address = QelNetAddressHelper::ParseAddressInfo(buf, std::min(len, QelNetAddressHelper::AddressBufferSize()));
    // A call that succeeds with an undecodable address returns false with err 0.
    return !address.IsEmpty();
}

int32_t PortOf(Fetch fetch, int fd) noexcept
{
    uint8_t buf[112];
    int len = 0;
    if (FetchAddress(fetch, fd, buf, len) != 0)
        return -1;
    // A 16-bit family below 256 has its value in the first byte on a little-endian host and in the
    // second on a big-endian one, so the non-zero byte is taken.
    int family = buf[0] ? buf[0] : buf[1];
    if (family == Fam().inet || family == Fam().inet6)
        return Be16(buf + 2);
    return 0;
}

}  // namespace

QelNetAddress::QelNetAddress(uint32_t addr, uint16_t port)
    : Family(Fam().inet), Port(port), Address(DottedText(addr)), Address_In(addr), AddressID(addr)
{
}

QelNetAddress::QelNetAddress(std::string path) : Family(Fam().unix_), Address(std::move(path)) {}

QelNetAddress::QelNetAddress(const std::array<uint16_t, 8>& addr6, uint16_t port)
    : Family(Fam().inet6), Port(port)
{
    uint8_t bytes[16];
    std::memcpy(bytes, addr6.data(), 16);
    std::array<uint16_t, 8> host{};
    for (int i = 0; i < 8; ++i)
        host[i] = Be16(bytes + 2 * i);
    Address_In6 = host;

    static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(bytes, kMappedPrefix, 12) == 0) {
        uint32_t v4 = 0;
        std::memcpy(&v4, bytes + 12, 4);
        Address = DottedText(v4);
        Address_In = v4;
        AddressID = v4;
    } else {
        Address = HexGroups(host);
        uint64_t prefix = 0;
        // Going from byte 7 down leaves byte 0 lowest: 2001:db8::1 gives 0xB80D0120.
        for (int i = 7; i >= 0; --i)
            prefix = (prefix << 8) | bytes[i];
        AddressID = prefix;
    }
}

bool QelNetAddressHelper::IsLoopback(const QelNetAddress& address) noexcept
{
    // Address_In is in network order: the first octet is the lowest byte
    // (IPv4-mapped IPv6 peers carry it too).
    if (address.Address_In != 0)
        return (address.Address_In & 0xFFu) == 127;
    if (address.Address_In6) {
        const auto& g = *address.Address_In6;
        for (size_t i = 0; i < 7; ++i)
            if (g[i] != 0)
                return false;
        return g[7] == 1;
    }
    return false;
}

int QelNetAddressHelper::AddressBufferSize() noexcept
{
    // Neither size may exceed the 112-byte buffers that FetchAddress fills.
    return UnixSocketApis::Consts().LinuxUnixLayout ? 112 : 108;
}

bool QelNetAddressHelper::TryGetLocalNetAddress(int fd, QelNetAddress& address, int& err)
{
    return TryGet(&Libc::getsockname, fd, address, err);
}

bool QelNetAddressHelper::TryGetRemoteNetAddress(int fd, QelNetAddress& address, int& err)
{
    return TryGet(&Libc::getpeername, fd, address, err);
}

QelNetAddress QelNetAddressHelper::ParseAddressInfo(const uint8_t* lpbuffer, int size)
{
    // A negative size must stop here, because the cast to size_t would turn it into a huge length.
    if (!lpbuffer || size <= 0)
        return {};
    return ParseAddressInfo(std::span<const uint8_t>(lpbuffer, static_cast<std::size_t>(size)));
}

QelNetAddress QelNetAddressHelper::ParseAddressInfo(std::span<const uint8_t> b)
{
    if (b.size() < 2)
        return {};
    const int family = b[0] ? b[0] : b[1];
    if (family == Fam().inet) {
        // Family, port and address take 8 bytes; the padding that follows is not needed.
        if (b.size() < 8)
            return {};
        uint32_t addr = 0;
        std::memcpy(&addr, b.data() + 4, 4);
        return QelNetAddress(addr, Be16(b.data() + 2));
    }
    if (family == Fam().unix_) {
        // An unnamed unix socket reports only its family. The result has no path, yet IsEmpty is
        // false because Family is set.
        if (b.size() < 3)
            return QelNetAddress(std::string());
        const char* p = reinterpret_cast<const char*>(b.data() + 2);
        const std::size_t n = b.size() - 2;
        // An abstract name is delimited by the length, not by a NUL, so all bytes after the first
        // are kept: "\0foo" becomes "@foo".
        if (p[0] == '\0')
            return QelNetAddress('@' + std::string(p + 1, n - 1));
        // A path name ends at its first NUL; the kernel may count the NUL
        // and padding after it in the length.
        return QelNetAddress(std::string(p, std::find(p, p + n, '\0')));
    }
    if (family == Fam().inet6) {
        // The address follows family, port and flow information at offset 8 and ends at 24; a
        // scope id after it is not kept.
        if (b.size() < 24)
            return {};
        std::array<uint16_t, 8> groups{};
        std::memcpy(groups.data(), b.data() + 8, 16);
        return QelNetAddress(groups, Be16(b.data() + 2));
    }
    return {};
}

int32_t QelNetAddressHelper::GetLocalPort(int fd) noexcept { return PortOf(&Libc::getsockname, fd); }

int32_t QelNetAddressHelper::GetRemotePort(int fd) noexcept { return PortOf(&Libc::getpeername, fd); }

bool QelNetAddressHelper::PortIsChanged(int sck, int32_t last_local_port, int32_t last_remote_port) noexcept
{
    // 64-bit product: two real ports multiply past the 32-bit range.
    if (static_cast<int64_t>(last_local_port) * last_remote_port <= 0)
        return false;
    // Only the remote port is compared. A failed call (-1) or a family without ports (0) counts as
    // unchanged.
    const int32_t now = GetRemotePort(sck);
    return now != 0 && now != -1 && now != last_remote_port;
}

}  // namespace QelCommon
