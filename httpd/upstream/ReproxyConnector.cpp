/*
 * Picks a target of a reverse-proxy rule, connects to it and returns the socket, after a TLS
 * handshake for an https target. A request pinned by its key or client address gets one attempt at
 * its own target; others rotate through the targets from a random start. TryConnect resolves the
 * host, chooses the source address and, on success, records the target in target_, which
 * ConnectionToServer then reads to decide on TLS. Target() therefore has meaning only after a
 * connection was made.
 */
#include "httpd/upstream/ReproxyConnector.h"

#include "common/QelFuncs.h"
#include "common/UniqueFd.h"
#include "common/UnixSocketApis.h"
#include "httpd/upstream/ReproxyIpAddrPool.h"
#include "net/SslConnector.h"

#include <charconv>
#include <cstdlib>
#include <random>

namespace QelHttpd::Bridge {

using QelCommon::UnixSocketApis;
using QelNetEngine::Sockets::QelSocket;

namespace {

size_t Random(size_t below)
{
    // One engine per thread needs no lock. Below 2 the answer is 0 without a draw, since below - 1
    // would wrap around for 0.
    thread_local std::mt19937 engine{std::random_device{}()};
    return below < 2 ? 0 : std::uniform_int_distribution<size_t>(0, below - 1)(engine);
}

// A stable, non-negative number for a key that is no number.
int64_t KeyHash(std::string_view key)
{
    uint32_t hash = 2166136261u;
    for (const char c : key) {
        // The cast to uint8_t keeps bytes above 127 from being sign-extended, so the hash does not
        // depend on whether char is signed. The unsigned multiplication wraps by definition.
        hash ^= static_cast<uint8_t>(c);
        hash *= 16777619u;
    }
    return hash & 0x7FFFFFFF;
}

std::string DottedIpv4(uint32_t networkOrder)
{
    return QelCommon::QelNetAddress(networkOrder, 0).Address;
}

std::string WithoutTrailingSlash(std::string path)
{
    // "/app/" becomes "/app", while "/" alone stays. Only one slash is removed.
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

}  // namespace

ReproxyConnector::ReproxyConnector(std::shared_ptr<const ReproxyRule> rule, std::optional<std::string> key,
                                   std::string requestHost, uint32_t clientIpv4)
    : rule_(std::move(rule)), key_(std::move(key)), requestHost_(std::move(requestHost)), clientIpv4_(clientIpv4)
{
}

int32_t ReproxyConnector::GetIndex(int32_t indexMode, const std::optional<std::string>& key, uint32_t clientIpv4,
                                   size_t targets)
{
    // A single target is always index 0, whatever the mode, so it is treated as fixed and gets one
    // attempt with the longer timeout.
    if (targets < 2)
        return 0;
    int64_t value;
    if (indexMode == 2 && key && !key->empty()) {
        int64_t number = 0;
        const auto [end, ec] = std::from_chars(key->data(), key->data() + key->size(), number);
        // Only a key that is a number to its last character counts as one: with 3 targets "-7"
        // gives 7 % 3 = 1, while "12a" stops the parse early and is hashed.
        value = ec == std::errc() && end == key->data() + key->size() ? std::llabs(number) : KeyHash(*key);
    } else if (indexMode == 1) {
        // The address is read as a signed 32-bit value and widened before its sign is dropped:
        // 0xFFFFFFFE is -2, then 2, and with 3 targets index 2.
        value = std::llabs(static_cast<int64_t>(static_cast<int32_t>(clientIpv4)));
    } else {
        return -1;
    }
    return static_cast<int32_t>(value % static_cast<int64_t>(targets));
}

int32_t ReproxyConnector::GetIndex() const
{
    const size_t targets = rule_->TargetHosts ? rule_->TargetHosts->size() : 0;
    return GetIndex(rule_->IndexMode, key_, clientIpv4_, targets);
}

int ReproxyConnector::TryConnect(size_t index, int timeoutMsec, std::string& error)
{
    const std::string& host = rule_->TargetHosts->at(index);
    const int32_t port = rule_->Ports.at(index);
    // The pool is asked first; a name is resolved only on a miss, and only an IPv4 result is added
    // to the pool.
    QelCommon::QelNetAddress address = ReproxyIpAddrPool::GetIpFromPool(host);
    if (address.IsEmpty()) {
        address = UnixSocketApis::GetIpAddrByName(host);
        if (address.Family != UnixSocketApis::Consts().AF_INET_) {
            error = "Reproxy: Cann't find target server ip address.";
            return -1;
        }
        ReproxyIpAddrPool::Add(host, address);
    }
    std::string source;
    // A transparent rule connects from the client's own address, ahead of any configured bind
    // address. Without a client IPv4 address it falls back to a random bind address, or to an
    // empty source.
    if (rule_->Transparent && clientIpv4_ != 0)
        source = DottedIpv4(clientIpv4_);
    else if (rule_->BindAddresses && !rule_->BindAddresses->empty())
        source = rule_->BindAddresses->at(Random(rule_->BindAddresses->size()));
    const int fd = UnixSocketApis::TcpConnect_Nonblock(address.Address, port, timeoutMsec, source);
    if (fd <= 0) {
        error = "Reproxy: Cann't connected to target server: " + address.Address + ":" + std::to_string(port);
        return -1;
    }
    UnixSocketApis::SetNoDelay(fd, true);
    // Filled in only after the connect succeeded, so a failed attempt leaves no half-described
    // target behind.
    target_.Host = host;
    target_.Port = port;
    target_.Path = WithoutTrailingSlash(rule_->Paths.at(index));
    target_.VirtualPath = WithoutTrailingSlash(rule_->VirtualPath);
    target_.Https = rule_->Https.at(index);
    target_.HostFixed = rule_->HostFixed;
    target_.RequestHost = requestHost_;
    return fd;
}

std::shared_ptr<QelSocket> ReproxyConnector::ConnectionToServer()
{
    const size_t targets = rule_->TargetHosts ? rule_->TargetHosts->size() : 0;
    // TryConnect indexes all four lists with the same number, so each must cover every target
    // before one is chosen.
    if (targets == 0 || rule_->Ports.size() < targets || rule_->Paths.size() < targets ||
        rule_->Https.size() < targets)
        throw ReproxyConnectError("The reverse proxy server has no target server.");
    const int32_t fixedIndex = GetIndex();
    const bool fixed = fixedIndex != -1;
    const size_t start = Random(rule_->Ports.size());
    // The extra attempt in rotation returns to the first target: with 3 targets and start 2 the
    // order is 2, 0, 1, 2.
    const size_t attempts = fixed ? 1 : targets + 1;

    QelCommon::UniqueFd fd;
    std::string error;
    for (size_t attempt = 0; attempt < attempts && !fd; ++attempt) {
        const size_t index = fixed ? static_cast<size_t>(fixedIndex) : (start + attempt) % targets;
        const int connected = TryConnect(index, fixed ? kFixedConnectMsec : kRotationConnectMsec, error);
        if (connected > 0)
            fd.Reset(connected);
        else if (fixed)
            throw ReproxyConnectError(error);
    }
    if (!fd) {
        std::string list;
        for (size_t i = 0; i < targets; ++i)
            list += (i ? "," : "") + rule_->TargetHosts->at(i) + ":" + std::to_string(rule_->Ports.at(i));
        throw ReproxyConnectError("Reproxy: Cann't connected to target servers:" + list);
    }

    if (target_.Https) {
        // With HostFixed the handshake uses the host name of the request, otherwise that of the
        // target.
        const std::string name = target_.HostFixed ? requestHost_ : target_.Host;
        auto socket = QelNetEngine::SslConnector::SSL_Connection(fd.Get(), name, kHandshakeStepMsec);
        if (!socket)
            throw ReproxyConnectError("Reproxy: SSL handshake failed");  // fd closes on the way out
        fd.Release();
        return socket;
    }
    auto socket = QelSocket::CreateSocket(fd.Get(), {}, {});
    fd.Release();
    return socket;
}

}  // namespace QelHttpd::Bridge
