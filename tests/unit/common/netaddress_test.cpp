/*
 * Checks how socket addresses become QelNetAddress values. The first test feeds hand-built raw
 * bytes to ParseAddressInfo; the others ask the kernel about real loopback connections, a socket
 * pair and closed descriptors. For the connections, what one end reports as its remote port is
 * compared with the local port of the other end.
 */
#include "common/QelNetAddress.h"
#include "common/UnixSocketApis.h"

#include "LoopbackPeers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/un.h>
#include <vector>

using namespace QelCommon;
using namespace LoopbackPeers;

namespace {

// The bytes after the family are given exactly as they lie in memory, so ports and addresses must
// be written in network order. The vector's size acts as the address length, which is how the
// short cases are made.
std::vector<uint8_t> Raw(uint16_t family, std::initializer_list<uint8_t> rest)
{
    std::vector<uint8_t> b(2);
    std::memcpy(b.data(), &family, 2);  // the kernel's 16-bit family, low byte first
    b.insert(b.end(), rest);
    return b;
}

// The length is that of the view, not of a full sockaddr_un. Cases with NUL bytes need the sv
// suffix, as a plain literal would end at the first one.
std::vector<uint8_t> RawUnix(std::string_view pathBytes)
{
    auto b = Raw(AF_UNIX, {});
    b.insert(b.end(), pathBytes.begin(), pathBytes.end());
    return b;
}

// Port with the high byte first, four bytes of flow information, address and scope id: 2 + 2 + 4 +
// 16 + 4 = 28 bytes, the size of sockaddr_in6.
std::vector<uint8_t> RawIn6(uint16_t port, std::initializer_list<uint8_t> addr16)
{
    auto b = Raw(AF_INET6, {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), 0, 0, 0, 0});
    b.insert(b.end(), addr16);
    b.insert(b.end(), {0, 0, 0, 0});  // scope id
    return b;
}

}  // namespace

TEST(QelNetAddress, ParsesRawSocketAddresses)
{
    using namespace std::string_view_literals;
    struct Case {
        const char* what;
        std::vector<uint8_t> raw;
        uint16_t family;
        uint16_t port;
        std::string address;
        uint32_t addressIn;
        uint64_t addressId;
        bool hasIn6;
    } cases[] = {
        {"ipv4", Raw(AF_INET, {0x1F, 0x90, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}), AF_INET, 8080, "127.0.0.1",
         0x0100007Fu, 0x0100007Fu, false},
        {"ipv6 loopback", RawIn6(443, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), AF_INET6, 443,
         "0:0:0:0:0:0:0:1", 0, 0, true},
        {"ipv6 id is the /64 prefix",
         RawIn6(8443, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0xab, 0xcd, 0, 0, 0, 0, 0, 5}), AF_INET6, 8443,
         "2001:db8:0:1:abcd:0:0:5", 0, 0x01000000b80d0120ull, true},
        {"ipv6 same /64, other interface id",
         RawIn6(1, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0xff, 0xff, 0x12, 0x34, 0, 0, 0, 0}), AF_INET6, 1,
         "2001:db8:0:1:ffff:1234:0:0", 0, 0x01000000b80d0120ull, true},
        {"ipv4-mapped", RawIn6(80, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3}), AF_INET6, 80, "10.1.2.3",
         0x0302010Au, 0x0302010Au, true},
        {"unix path cut at NUL", RawUnix("/tmp/a.sock\0junk"sv), AF_UNIX, 0, "/tmp/a.sock", 0, 0, false},
        {"unix path with padding", RawUnix("/run/x\0\0\0\0"sv), AF_UNIX, 0, "/run/x", 0, 0, false},
        {"abstract", RawUnix("\0name"sv), AF_UNIX, 0, "@name", 0, 0, false},
        {"abstract keeps inner NUL", RawUnix("\0a\0b"sv), AF_UNIX, 0, std::string("@a\0b", 4), 0, 0, false},
        {"unnamed", RawUnix(""), AF_UNIX, 0, "", 0, 0, false},
        {"unknown family", Raw(17, {0, 0, 0, 0, 0, 0}), 0, 0, "", 0, 0, false},
        {"short ipv4", Raw(AF_INET, {0, 80}), 0, 0, "", 0, 0, false},
        {"short ipv6", Raw(AF_INET6, {0, 80, 0, 0, 0, 0, 1, 2}), 0, 0, "", 0, 0, false},
    };
    for (const auto& c : cases) {
        const QelNetAddress a = QelNetAddressHelper::ParseAddressInfo(c.raw);
        EXPECT_EQ(a.Family, c.family) << c.what;
        EXPECT_EQ(a.Port, c.port) << c.what;
        EXPECT_EQ(a.Address, c.address) << c.what;
        // The text form carries the address alone, without the port.
        EXPECT_EQ(a.ToString(), c.address) << c.what;
        EXPECT_EQ(a.Address_In, c.addressIn) << c.what;
        EXPECT_EQ(a.AddressID, c.addressId) << c.what;
        EXPECT_EQ(a.Address_In6.has_value(), c.hasIn6) << c.what;
    }
    // Takes the third row by index, so a row inserted above it would break the comparison. The
    // groups are expected in host order, 0x2001 first.
    const QelNetAddress v6 = QelNetAddressHelper::ParseAddressInfo(cases[2].raw);
    const std::array<uint16_t, 8> groups{0x2001, 0x0db8, 0, 1, 0xabcd, 0, 0, 5};
    EXPECT_EQ(*v6.Address_In6, groups);
    EXPECT_TRUE(QelNetAddress().IsEmpty());
}

TEST(QelNetAddress, PeersOfRealConnections)
{
    // IPv4 peer.
    {
        TcpPair p = MakeTcpPair();
        QelNetAddress remote;
        int err = -1;
        ASSERT_TRUE(QelNetAddressHelper::TryGetRemoteNetAddress(p.server.Get(), remote, err));
        EXPECT_EQ(err, 0);
        EXPECT_EQ(remote.Family, AF_INET);
        EXPECT_EQ(remote.Address, "127.0.0.1");
        // The server's peer is the client, so this must be the port the client was given when it
        // connected.
        EXPECT_EQ(remote.Port, LocalPort(p.client.Get()));
        EXPECT_EQ(remote.AddressID, remote.Address_In);
        EXPECT_EQ(QelNetAddressHelper::GetRemotePort(p.server.Get()), LocalPort(p.client.Get()));
        EXPECT_EQ(QelNetAddressHelper::GetLocalPort(p.client.Get()), LocalPort(p.client.Get()));
    }
    // An IPv4 client of an IPv6 listener arrives IPv4-mapped; the listener
    // is bound to the mapped loopback address only.
    {
        UniqueFd l = Listen("::ffff:127.0.0.1", true);
        const uint16_t port = LocalPort(l.Get());
        UniqueFd c = Connect("127.0.0.1", port);
        UniqueFd s = Accept(l.Get());
        QelNetAddress remote, local;
        int err = -1;
        ASSERT_TRUE(QelNetAddressHelper::TryGetRemoteNetAddress(s.Get(), remote, err));
        ASSERT_TRUE(QelNetAddressHelper::TryGetLocalNetAddress(s.Get(), local, err));
        EXPECT_EQ(remote.Family, AF_INET6);
        EXPECT_EQ(remote.Address, "127.0.0.1");
        // The mapped address gives the same number as a plain IPv4 one, so a client keeps one
        // AddressID whichever kind of listener it reaches.
        EXPECT_EQ(remote.Address_In, htonl(0x7F000001));
        EXPECT_EQ(remote.AddressID, remote.Address_In);
        EXPECT_EQ(remote.Port, LocalPort(c.Get()));
        // An accepted socket keeps the listener's port as its local one.
        EXPECT_EQ(local.Port, port);
    }
    // Native IPv6 loopback.
    {
        UniqueFd l = Listen("::1", true);
        const uint16_t port = LocalPort(l.Get());
        UniqueFd c = Connect("::1", port, true);
        UniqueFd s = Accept(l.Get());
        QelNetAddress remote;
        int err = -1;
        // Asks from the client's side this time, so the remote port is the listener's.
        ASSERT_TRUE(QelNetAddressHelper::TryGetRemoteNetAddress(c.Get(), remote, err));
        EXPECT_EQ(remote.Address, "0:0:0:0:0:0:0:1");
        EXPECT_EQ(remote.Port, port);
        EXPECT_EQ(remote.Address_In, 0u);
        EXPECT_EQ(QelNetAddressHelper::GetRemotePort(c.Get()), port);
    }
}

TEST(QelNetAddress, PortsOfOtherDescriptors)
{
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    UniqueFd a(sv[0]), b(sv[1]);
    // A Unix socket has no port, which reads as 0; -1 is kept for a failed lookup, as with the
    // closed descriptor below.
    EXPECT_EQ(QelNetAddressHelper::GetRemotePort(a.Get()), 0);
    QelNetAddress remote;
    int err = -1;
    EXPECT_TRUE(QelNetAddressHelper::TryGetRemoteNetAddress(a.Get(), remote, err));
    EXPECT_EQ(remote.Family, AF_UNIX);
    EXPECT_EQ(remote.Address, "");  // unnamed
    EXPECT_EQ(err, 0);

    // Duplicating and closing yields a number that was valid a moment ago and is now free. Nothing
    // in this test opens a descriptor afterwards that could take it over.
    const int closed = ::dup(a.Get());
    ::close(closed);
    EXPECT_EQ(QelNetAddressHelper::GetRemotePort(closed), -1);
    EXPECT_FALSE(QelNetAddressHelper::TryGetLocalNetAddress(closed, remote, err));
    EXPECT_EQ(err, EBADF);
    // The variable still held the AF_UNIX result from above, so the failing call has to clear it
    // and not just leave it alone.
    EXPECT_TRUE(remote.IsEmpty());
}

TEST(QelNetAddress, PortIsChanged)
{
    TcpPair p = MakeTcpPair();
    const int fd = p.client.Get();
    const int32_t remote = QelNetAddressHelper::GetRemotePort(fd);
    // Picks a valid port that surely differs from the real one, stepping down at 65535 to stay in
    // range.
    const int32_t other = remote == 65535 ? 65534 : remote + 1;
    // A 0 in either number means there is nothing to compare, so no change is reported.
    EXPECT_FALSE(QelNetAddressHelper::PortIsChanged(fd, 0, other));
    EXPECT_FALSE(QelNetAddressHelper::PortIsChanged(fd, 65535, 0));
    EXPECT_FALSE(QelNetAddressHelper::PortIsChanged(fd, 65535, remote));
    // 65535 x a high port passes the 32-bit range: still compared.
    EXPECT_TRUE(QelNetAddressHelper::PortIsChanged(fd, 65535, other));
    EXPECT_TRUE(QelNetAddressHelper::PortIsChanged(fd, 1, other));
    const int closed = ::dup(fd);
    ::close(closed);
    // The lookup fails here, and its -1 must not count as a port that differs from the expected
    // one.
    EXPECT_FALSE(QelNetAddressHelper::PortIsChanged(closed, 65535, other));
}
