// Socket constants, the unix address layout, and socket addresses.
#include "common/UnixSocketApis.h"

#include "common/Libc.h"
#include "common/OsDefs.h"
#include "common/QelFuncs.h"
#include "common/UniqueFd.h"

#include <arpa/inet.h>
#include <cstring>
#include <random>
#include <stdexcept>

namespace QelCommon {

namespace {

// Four 32-bit random values give 32 hex digits, the lowest four bits of each value first: 0x1A
// becomes "a1000000".
std::string NewGuidN()
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::random_device rd;
    std::string s;
    s.reserve(32);
    for (int i = 0; i < 4; ++i) {
        uint32_t v = rd();
        for (int j = 0; j < 8; ++j, v >>= 4)
            s += kHex[v & 0xF];
    }
    return s;
}

// The probe itself; takes the family value because it runs while the
// constants are being built.
bool ProbeLinuxLayout(int afUnix)
{
    const std::string path = "/tmp/" + NewGuidN();
    // Closing this descriptor on return also frees the abstract name, so a probe leaves nothing
    // behind.
    UniqueFd fd(Libc::socket(afUnix, OsDefs::Get(Def::SockDgram) | SOCK_CLOEXEC, 0));
    if (!fd)
        return true;  // no socket, no evidence: this is a Linux build
    // The path is 5 + 32 = 37 bytes and starts at byte 3, well inside the buffer; the zero at byte
    // 2 is what makes the name abstract.
    uint8_t addr[110] = {};
    addr[0] = static_cast<uint8_t>(afUnix & 0xFF);
    addr[1] = static_cast<uint8_t>((afUnix >> 8) & 0xFF);
    addr[2] = 0;
    std::memcpy(addr + 3, path.data(), path.size());
    // With the Linux layout the kernel reads an abstract name from byte 2:
    // nothing appears in the file system.
    return Libc::bind(fd.Get(), reinterpret_cast<const ::sockaddr*>(addr), sizeof addr) == 0;
}

// Order matters here: the combined flags need the MSG_ values, and the layout probe needs
// AF_UNIX_, already filled in.
UnixSocketApis::Constants BuildConstants()
{
    UnixSocketApis::Constants c{};
    c.AF_INET_ = OsDefs::Get(Def::AfInet);
    c.AF_INET6_ = OsDefs::Get(Def::AfInet6);
    c.AF_UNIX_ = OsDefs::Get(Def::AfUnix);
    c.AF_LOCAL_ = OsDefs::Get(Def::AfLocal);
    c.SOCK_STREAM_ = OsDefs::Get(Def::SockStream);
    c.SOCK_DGRAM_ = OsDefs::Get(Def::SockDgram);
    // Protocol 0 selects the default protocol for the given family and socket type.
    c.PROTOCOL_ = 0;
    c.IPPROTO_TCP_ = OsDefs::Get(Def::IpProtoTcp);
    c.SOL_TCP_ = OsDefs::Get(Def::SolTcp);
    c.IPPROTO_UDP_ = OsDefs::Get(Def::IpProtoUdp);
    c.IPPROTO_IPV6_ = OsDefs::Get(Def::IpProtoIpv6);
    c.IPV6_V6ONLY_ = OsDefs::Get(Def::Ipv6V6Only);
    c.SOL_SOCKET_ = OsDefs::Get(Def::SolSocket);
    c.SO_SNDBUF_ = OsDefs::Get(Def::SoSndBuf);
    c.SO_RCVBUF_ = OsDefs::Get(Def::SoRcvBuf);
    c.SO_SNDTIMEO_ = OsDefs::Get(Def::SoSndTimeo);
    c.SO_RCVTIMEO_ = OsDefs::Get(Def::SoRcvTimeo);
    c.SO_LINGER_ = OsDefs::Get(Def::SoLinger);
    c.SO_REUSEADDR_ = OsDefs::Get(Def::SoReuseAddr);
    c.SO_ERROR_ = OsDefs::Get(Def::SoError);
    c.TCP_NODELAY_ = OsDefs::Get(Def::TcpNoDelay);
    c.TCP_CORK_ = OsDefs::Get(Def::TcpCork);
    c.TCP_DEFER_ACCEPT_ = OsDefs::Get(Def::TcpDeferAccept);
    c.MSG_OOB_ = OsDefs::Get(Def::MsgOob);
    c.MSG_PEEK_ = OsDefs::Get(Def::MsgPeek);
    c.MSG_WAITALL_ = OsDefs::Get(Def::MsgWaitAll);
    c.MSG_DONTWAIT_ = OsDefs::Get(Def::MsgDontWait);
    c.MSG_NOSIGNAL_ = OsDefs::Get(Def::MsgNoSignal);
    c.O_NONBLOCK_ = OsDefs::Get(Def::ONonBlock);
    c.PeekFlags = c.MSG_PEEK_ | c.MSG_DONTWAIT_ | c.MSG_NOSIGNAL_;
    c.IoFlags = c.MSG_DONTWAIT_ | c.MSG_NOSIGNAL_;
    try {
        c.IsLinux = QelFuncs::IsLinux();
    } catch (...) {
        c.IsLinux = true;  // unreadable /proc: still the Linux build
    }
    // Calling CheckAddressUnType here instead would enter Consts() again while its static is still
    // being initialised, which is undefined behaviour.
    c.LinuxUnixLayout = ProbeLinuxLayout(c.AF_UNIX_);
    return c;
}

}  // namespace

// The first call builds the table, including the probe's socket and bind; concurrent first callers
// wait for it. Should building throw, the next call tries again.
const UnixSocketApis::Constants& UnixSocketApis::Consts()
{
    static const Constants c = BuildConstants();
    return c;
}

// Probes afresh on each call, but the result does not change the cached layout that the address
// builders use.
bool UnixSocketApis::CheckAddressUnType() { return ProbeLinuxLayout(Consts().AF_UNIX_); }

int UnixSocketApis::SizeOf_sockaddr_un() { return Consts().LinuxUnixLayout ? 110 : 106; }

// These structs stand in for their C counterparts byte for byte, and CreateSockaddr_In copies one
// out whole, so a size change would break the address.
static_assert(sizeof(UnixSocketApis::sockaddr_in) == 16);
static_assert(sizeof(UnixSocketApis::Linger) == 8);

// Only the port is swapped; the address must already be in network order. Port 80 (0x0050) is
// stored as 0x5000.
UnixSocketApis::sockaddr_in::sockaddr_in(uint32_t address, uint16_t port)
    : sin_family(static_cast<int16_t>(Consts().AF_INET_)), sin_port(htons_(port)), sin_addr(address)
{
}

uint16_t UnixSocketApis::sockaddr_in::Port() const noexcept { return ntohs_(sin_port); }

std::vector<uint8_t> UnixSocketApis::CreateSockaddr_un(std::string_view path)
{
    const bool linuxLayout = Consts().LinuxUnixLayout;
    const std::size_t size = linuxLayout ? 110 : 106;
    // With the Linux layout the limit is 110 - 3 = 107, so the longest accepted path has 106 bytes
    // and still leaves zero bytes after it.
    if (path.size() >= size - 3)
        throw std::runtime_error("Unix Domain Socket Path Too Long.");
    if (path.empty())
        throw std::out_of_range("Unix domain socket path is empty.");
    std::vector<uint8_t> addr;
    if (path[0] == '@') {
        // The '@' is replaced by a zero at byte 2 and the rest follows from byte 3: "@abc" gives 4
        // + 2 = 6 bytes. The length must be exact because the kernel counts trailing zeros as part
        // of an abstract name.
        addr.assign(path.size() + 2, 0);
        std::memcpy(addr.data() + 3, path.data() + 1, path.size() - 1);
    } else {
        addr.assign(size, 0);
        std::memcpy(addr.data() + 2, path.data(), path.size());
    }
    const auto family = static_cast<uint8_t>(Consts().AF_UNIX_);
    // The Linux family is 16 bits with the low byte first; the other layout has its length byte,
    // left 0 here, before a one-byte family.
    addr[0] = linuxLayout ? family : 0;
    addr[1] = linuxLayout ? 0 : family;
    return addr;
}

std::vector<uint8_t> UnixSocketApis::CreateSockaddr_In(uint32_t naddr, uint16_t port)
{
    const sockaddr_in sa(naddr, port);
    std::vector<uint8_t> addr(sizeof sa);
    std::memcpy(addr.data(), &sa, sizeof sa);
    return addr;
}

std::vector<uint8_t> UnixSocketApis::CreateSockaddr_In(const std::string& host, uint16_t port)
{
    return CreateSockaddr_In(GetIpAddrByName(host).Address_In, port);
}

std::pair<std::vector<uint8_t>, int> UnixSocketApis::CreateSocketAddr(const std::string& host, uint16_t port)
{
    const Constants& k = Consts();
    ::addrinfo hints{};
    // The family stays unspecified, so both IPv4 and IPv6 answers can come back, in the resolver's
    // order. Asking for streams avoids a repeat of each address per socket type.
    hints.ai_socktype = k.SOCK_STREAM_;
    ::addrinfo* list = nullptr;
    // A failed lookup leaves no list to free, so returning here is fine; after a success every
    // path must reach FreeAddrInfo.
    if (host.empty() || Libc::GetAddrInfo(host.c_str(), nullptr, &hints, &list) != 0)
        return {{}, -1};
    std::pair<std::vector<uint8_t>, int> result{{}, -1};
    for (const ::addrinfo* ai = list; ai; ai = ai->ai_next) {
        // The length is checked along with the family, so the result has exactly the size that
        // family's address structure needs.
        const bool v4 = ai->ai_family == k.AF_INET_ && ai->ai_addrlen == 16;
        const bool v6 = ai->ai_family == k.AF_INET6_ && ai->ai_addrlen == 28;
        if (!ai->ai_addr || !(v4 || v6))
            continue;
        result.first.resize(ai->ai_addrlen);
        std::memcpy(result.first.data(), ai->ai_addr, ai->ai_addrlen);
        // No service name was given to the lookup, so the port is filled in here. Both sockaddr_in
        // and sockaddr_in6 keep it in bytes 2 and 3, after the family.
        const uint16_t netPort = htons_(port);
        std::memcpy(result.first.data() + 2, &netPort, 2);
        result.second = ai->ai_family;
        break;
    }
    Libc::FreeAddrInfo(list);
    return result;
}

QelNetAddress UnixSocketApis::GetIpAddrByName(const std::string& name)
{
    if (name.empty())
        return {};
    ::in_addr literal{};
    // A dotted address is answered without the resolver. inet_pton takes only the full four-part
    // decimal form; other spellings go on to getaddrinfo.
    if (::inet_pton(AF_INET, name.c_str(), &literal) == 1)
        return QelNetAddress(literal.s_addr, 0);

    const Constants& k = Consts();
    ::addrinfo hints{};
    hints.ai_family = k.AF_INET_;
    hints.ai_socktype = k.SOCK_STREAM_;
    ::addrinfo* list = nullptr;
    if (Libc::GetAddrInfo(name.c_str(), nullptr, &hints, &list) != 0)
        return {};
    QelNetAddress result;
    // Only the first answer is looked at, as the hints already restrict the list to IPv4. Eight
    // bytes are enough: family 2, port 2, address 4.
    if (list && list->ai_addr && list->ai_family == k.AF_INET_ && list->ai_addrlen >= 8) {
        uint32_t addr = 0;
        // The address is copied out before the list is freed and stays in network order, like the
        // literal above.
        std::memcpy(&addr, reinterpret_cast<const uint8_t*>(list->ai_addr) + 4, 4);
        result = QelNetAddress(addr, 0);
    }
    Libc::FreeAddrInfo(list);
    return result;
}

}  // namespace QelCommon
