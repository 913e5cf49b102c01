// Resolved addresses of reverse-proxy targets by host name, trusted for
// 15 s after their resolution.
#pragma once

#include "common/QelNetAddress.h"

#include <cstdint>
#include <string>

namespace QelHttpd::Bridge {

class ReproxyIpAddrPool {
public:
    static constexpr int64_t kLifeMsec = 15000;

    // The cached address when it is fresh, else the empty address (an
    // expired entry is removed).
    static QelCommon::QelNetAddress GetIpFromPool(const std::string& host);
    // Keeps the first entry of a host until it expires.
    static void Add(const std::string& host, const QelCommon::QelNetAddress& address);
    static void Clear();
};

}  // namespace QelHttpd::Bridge
