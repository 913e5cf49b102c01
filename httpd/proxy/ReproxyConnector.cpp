/*
 * Turns a rule into one connected socket, or one error, handed to the completion.
 * ConnectionToServer picks a fixed target or a random starting point, and NextAttempt then
 * resolves an address and connects to it. A failed look-up or connect returns through Failed to
 * the next attempt, while success goes through Connected, with a TLS hand-shake if needed, to End.
 * Callbacks run on loop or pool threads and hold the connector by shared_ptr. Since one attempt
 * follows another, the attempt fields pass between threads without a lock.
 */
#include "httpd/proxy/ReproxyConnector.h"

#include "common/QelFuncs.h"
#include "common/UniqueFd.h"
#include "common/UnixSocketApis.h"
#include "httpd/proxy/ReproxyIpAddrPool.h"
#include "net/AsyncConnect.h"
#include "net/EventLoops.h"
#include "net/SslConnector.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>
#include <random>

namespace QelHttpd::Bridge {

using QelCommon::UnixSocketApis;
using QelNetEngine::Sockets::QelSocket;

namespace {

// One engine per thread needs no lock. The test for less than 2 also keeps below - 1 from wrapping
// around at 0.
size_t Random(size_t below)
{
    thread_local std::mt19937 engine{std::random_device{}()};
    return below < 2 ? 0 : std::uniform_int_distribution<size_t>(0, below - 1)(engine);
}

// A stable, non-negative number for a key that is no number.
int64_t KeyHash(std::string_view key)
{
    uint32_t hash = 2166136261u;
    for (const char c : key) {
        hash ^= static_cast<uint8_t>(c);
        hash *= 16777619u;
    }
    // Clearing the top bit leaves 0 to 2147483647, so the remainder taken in GetIndex is never
    // negative.
    return hash & 0x7FFFFFFF;
}

std::string DottedIpv4(uint32_t networkOrder)
{
    return QelCommon::QelNetAddress(networkOrder, 0).Address;
}

std::string WithoutTrailingSlash(std::string path)
{
    // A lone "/" stays, so the root path does not become empty; "/app/" becomes "/app".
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
    // A single target is a fixed choice whatever the mode, which gives it one attempt and the
    // longer timeout. Zero targets also give 0, so callers must check for an empty list
    // themselves.
    if (targets < 2)
        return 0;
    int64_t value;
    if (indexMode == 2 && key && !key->empty()) {
        int64_t number = 0;
        const auto [end, ec] = std::from_chars(key->data(), key->data() + key->size(), number);
        // The key counts as a number only if all of it parses: with 5 targets "12" gives index 2,
        // and "-7" is taken as 7. "12a" stops early and is hashed instead. Either way the same key
        // keeps choosing the same target while the number of targets stays the same.
        value = ec == std::errc() && end == key->data() + key->size() ? std::llabs(number) : KeyHash(*key);
    } else if (indexMode == 1) {
        // The address is read as a signed 32-bit value before its sign is dropped. 0xFFFFFFFE
        // becomes -2, then 2, which with 3 targets is index 2.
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

bool ReproxyConnector::Resolve(size_t index, QelCommon::QelNetAddress& address, bool mayLookUp)
{
    const std::string& host = rule_->TargetHosts->at(index);
    address = ReproxyIpAddrPool::GetIpFromPool(host);
    if (!address.IsEmpty())
        return true;
    ::in_addr literal{};
    // Without permission to look up, only a dotted IPv4 literal goes on, since it needs no name
    // service. For a name the caller gets false and repeats the call on the pool, so the loop does
    // not wait for an answer.
    if (!mayLookUp && ::inet_pton(AF_INET, host.c_str(), &literal) != 1)
        return false;
    address = UnixSocketApis::GetIpAddrByName(host);
    // Only IPv4 answers are used and cached.
    if (address.Family != UnixSocketApis::Consts().AF_INET_)
        return false;
    ReproxyIpAddrPool::Add(host, address);
    return true;
}

void ReproxyConnector::ConnectionToServer(Done done)
{
    done_ = std::move(done);
    const size_t targets = rule_->TargetHosts ? rule_->TargetHosts->size() : 0;
    // The per-target lists must be at least as long as the host list. This check is what lets the
    // later at(index) calls run without throwing.
    if (targets == 0 || rule_->Ports.size() < targets || rule_->Paths.size() < targets ||
        rule_->Https.size() < targets) {
        End(nullptr, "The reverse proxy server has no target server.");
        return;
    }
    const int32_t fixedIndex = GetIndex();
    fixed_ = fixedIndex != -1;
    fixedIndex_ = fixed_ ? static_cast<size_t>(fixedIndex) : 0;
    start_ = Random(rule_->Ports.size());
    // A rotation makes one attempt more than there are targets, so the first one tried gets a
    // second chance at the end. With 3 targets and start 1 the order is 1, 2, 0, 1.
    attempts_ = fixed_ ? 1 : targets + 1;
    attempt_ = 0;
    NextAttempt();
}

void ReproxyConnector::NextAttempt()
{
    const size_t targets = rule_->TargetHosts->size();
    // All attempts are used up. The message lists every target as host:port, joined by commas,
    // rather than the last failure alone.
    if (attempt_ >= attempts_) {
        std::string list;
        for (size_t i = 0; i < targets; ++i)
            list += (i ? "," : "") + rule_->TargetHosts->at(i) + ":" + std::to_string(rule_->Ports.at(i));
        End(nullptr, "Reproxy: Cann't connected to target servers:" + list);
        return;
    }
    const size_t index = fixed_ ? fixedIndex_ : (start_ + attempt_) % targets;
    // Counted before anything starts, because a callback may enter NextAttempt again from another
    // thread.
    ++attempt_;
    QelCommon::QelNetAddress address;
    if (Resolve(index, address, false)) {
        Connect(index, address);
        return;
    }
    // A name the cache does not know: looked up off the loop, and the
    // connect started from there.
    try {
        // The look-up runs after this function may have returned, so the lambda holds the
        // connector itself. If it fails, Failed starts the next attempt from the pool thread.
        QelNetEngine::EventLoops::RunBlocking([self = shared_from_this(), index] {
            QelCommon::QelNetAddress found;
            if (self->Resolve(index, found, true))
                self->Connect(index, found);
            else
                self->Failed("Reproxy: Cann't find target server ip address.");
        });
    } catch (const std::exception& e) {
        End(nullptr, e.what());  // the request is answered whatever fails here
    }
}

void ReproxyConnector::Connect(size_t index, const QelCommon::QelNetAddress& address)
{
    const int32_t port = rule_->Ports.at(index);
    std::string source;
    // A transparent rule connects from the client's own IPv4 address and takes precedence over the
    // bind list. For a client without IPv4 it falls back to a random bind address, or to an empty
    // source when there is none.
    if (rule_->Transparent && clientIpv4_ != 0)
        source = DottedIpv4(clientIpv4_);
    else if (rule_->BindAddresses && !rule_->BindAddresses->empty())
        source = rule_->BindAddresses->at(Random(rule_->BindAddresses->size()));
    // Both are stored before Tcp starts, since its callback reads them: the text for error
    // messages, the number for the socket's remote address.
    attemptAddress_ = address.Address;
    targetAddress_ = address.Address_In;
    QelNetEngine::AsyncConnect::Tcp(address.Address, port, TimeoutMsec(), source,
                                    [self = shared_from_this(), index](QelCommon::UniqueFd fd, int error) {
                                        if (UnixSocketApis::OutOfDescriptors(error))
                                            // No other target does better.
                                            self->End(nullptr, UpstreamFailure::OfErrno(
                                                                   "Reproxy: no socket for the target server " +
                                                                       self->attemptAddress_ + ":" +
                                                                       std::to_string(self->rule_->Ports.at(index)) +
                                                                       ":",
                                                                   error));
                                        else if (error != 0)
                                            self->Failed("Reproxy: Cann't connected to target server: " +
                                                         self->attemptAddress_ + ":" +
                                                         std::to_string(self->rule_->Ports.at(index)));
                                        else
                                            self->Connected(index, std::move(fd));
                                    });
}

void ReproxyConnector::Connected(size_t index, QelCommon::UniqueFd fd)
{
    // target_ is filled before End runs, so the completion can already call Target().
    target_.Host = rule_->TargetHosts->at(index);
    target_.Port = rule_->Ports.at(index);
    target_.Path = WithoutTrailingSlash(rule_->Paths.at(index));
    target_.VirtualPath = WithoutTrailingSlash(rule_->VirtualPath);
    target_.Https = rule_->Https.at(index);
    target_.HostFixed = rule_->HostFixed;
    target_.RequestHost = requestHost_;
    if (target_.Https) {
        // A TLS session writes in several pieces from the start. A plain
        // connection gets no-delay from the relay, before its first send
        // behind the head.
        UnixSocketApis::SetNoDelay(fd.Get(), true);
        // The hand-shake waits for the target at each step: on the pool.
        auto owned = std::make_shared<QelCommon::UniqueFd>(std::move(fd));
        try {
            QelNetEngine::EventLoops::RunBlocking([self = shared_from_this(), owned] {
                // With HostFixed the session is opened under the host the client asked for,
                // otherwise under the target's own name.
                const std::string name = self->target_.HostFixed ? self->requestHost_ : self->target_.Host;
                std::shared_ptr<QelSocket> socket;
                // An exception becomes an empty socket, so both kinds of hand-shake failure take
                // the one path below. That path ends the request without trying another target.
                try {
                    socket = QelNetEngine::SslConnector::SSL_Connection(owned->Get(), name, kHandshakeStepMsec);
                } catch (...) {
                    socket.reset();
                }
                if (!socket) {
                    self->End(nullptr, "Reproxy: SSL handshake failed");  // the descriptor closes with `owned`
                    return;
                }
                // The socket owns the descriptor from here on; keeping it in `owned` too would
                // close it a second time.
                owned->Release();
                self->End(std::move(socket), {});
            });
        } catch (const std::exception& e) {
            End(nullptr, e.what());  // the request is answered whatever fails here
        }
        return;
    }
    std::shared_ptr<QelSocket> socket;
    try {
        // Both addresses are known: none is read back from the descriptor.
        socket = QelSocket::CreateSocket(fd.Get(), QelCommon::QelNetAddress(0u, 0),
                                         QelCommon::QelNetAddress(targetAddress_, static_cast<uint16_t>(target_.Port)));
        // Released only once the socket exists. If CreateSocket throws, fd still owns the
        // descriptor and closes it.
        fd.Release();
    } catch (const std::exception& e) {
        End(nullptr, e.what());
        return;
    }
    End(std::move(socket), {});
}

void ReproxyConnector::Failed(std::string error)
{
    if (fixed_) {
        End(nullptr, std::move(error));
        return;
    }
    lastError_ = std::move(error);
    NextAttempt();
}

void ReproxyConnector::End(std::shared_ptr<QelSocket> socket, UpstreamFailure error)
{
    // Every path must come here once per ConnectionToServer, as the completion is moved out.
    // Moving it to a local also breaks the ownership cycle when it holds this connector.
    Done done = std::move(done_);  // the completion may hold this connector
    done(std::move(socket), std::move(error));
}

}  // namespace QelHttpd::Bridge
