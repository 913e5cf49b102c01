/*
 * Turns a raw kernel socket address into a port number and printable text. The bytes are copied
 * into the object, and a query reads them as an IPv4 or IPv6 struct only after the stored length
 * shows that struct to be complete, so a truncated one gives port 0 and an empty string.
 */
#include "net/NetEndpoint.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/un.h>

namespace QelNetEngine {

NetEndpoint NetEndpoint::ParseAddressInfo(std::span<const uint8_t> raw) noexcept
{
    NetEndpoint e;
    const size_t n = std::min(raw.size(), sizeof e.storage_);
    std::memcpy(&e.storage_, raw.data(), n);
    e.length_ = static_cast<socklen_t>(n);
    return e;
}

uint16_t NetEndpoint::Port() const noexcept
{
    if (Family() == AF_INET && length_ >= sizeof(sockaddr_in))
        return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
    if (Family() == AF_INET6 && length_ >= sizeof(sockaddr_in6))
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
    return 0;
}

std::string NetEndpoint::Address() const
{
    char text[INET6_ADDRSTRLEN] = {};
    if (Family() == AF_INET && length_ >= sizeof(sockaddr_in)) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, text, sizeof text);
        return text;
    }
    if (Family() == AF_INET6 && length_ >= sizeof(sockaddr_in6)) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, text, sizeof text);
        return text;
    }
    if (Family() == AF_UNIX && length_ > sizeof(sa_family_t)) {
        const auto* un = reinterpret_cast<const sockaddr_un*>(&storage_);
        const size_t pathLen = length_ - offsetof(sockaddr_un, sun_path);
        if (pathLen > 0 && un->sun_path[0] == '\0')
        {
            // An abstract unix name starts with a NUL and has no terminator, so its end comes from
            // the address length alone; the NUL is shown as '@'. With pathLen 5 and the bytes NUL,
            // a, b, c, d the result is "@abcd".
            std::string abstractName(1, '@');
            abstractName.append(un->sun_path + 1, pathLen - 1);
            return abstractName;
        }
        return std::string(un->sun_path, strnlen(un->sun_path, pathLen));
    }
    return {};
}

}  // namespace QelNetEngine
