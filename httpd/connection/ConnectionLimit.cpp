/*
 * Compares the process's descriptor count with a cap held in an atomic, worked out on first use
 * unless one was set before, and supplies the 503 for when it is passed.
 */
#include "httpd/connection/ConnectionLimit.h"

#include "common/QelFuncs.h"
#include "net/QelSocketConnCounter.h"

#include <algorithm>
#include <string>

namespace QelHttpd {

namespace {

constexpr int64_t kCapUnset = -1;
std::atomic<int64_t> g_cap{kCapUnset};

}  // namespace

int64_t ConnectionLimit::ConnectionCap()
{
    int64_t cap = g_cap.load();
    if (cap == kCapUnset) {
        // An open-file limit of 1024 gives 896; one of 1048576 gives 100000.
        cap = std::min<int64_t>(int64_t(QelCommon::QelFuncs::ScOpenMAX()) - 128, 100000);
        int64_t expected = kCapUnset;
        // When another thread stored a cap first, the exchange fails and loads that value into
        // expected, so a cap just set is not overwritten.
        if (!g_cap.compare_exchange_strong(expected, cap))
            cap = expected;
    }
    return cap;
}

void ConnectionLimit::SetConnectionCap(int64_t cap) noexcept { g_cap.store(cap); }

bool ConnectionLimit::OverCap(int more) noexcept
{
    // Exactly at the cap is still allowed.
    return int64_t(QelNetEngine::Sockets::QelSocketConnCounter::Descriptors()) + more > ConnectionCap();
}

std::span<const uint8_t> ConnectionLimit::OverCapResponse()
{
    static const std::string text = [] {
        const std::string notice = "The number of connections exceeds the server's limit.";
        return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nServer: Qel\r\n"
               "Content-Length: " +
               std::to_string(notice.size()) + "\r\nConnection: close\r\n\r\n" + notice;
    }();
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace QelHttpd
