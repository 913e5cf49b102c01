/*
 * Starts the relay of a request over a local connection, either one kept from an earlier request
 * or a new one. Swap asks TakeIdle for a queued connection first; if there is none it connects
 * through LocalConnect and starts the bridge in the callback. SocketReuse queues a connection with
 * a deadline. _idleLock guards the queue, while TakeIdle checks and closes what it took outside
 * the lock.
 */
#include "httpd/bridge/LocallyBridgeEngine.h"

#include "common/UnixSocketApis.h"
#include "httpd/base/TimeHelper.h"
#include "httpd/bridge/LocalConnect.h"
#include "httpd/bridge/LocallyBridge.h"
#include "httpd/connection/RequestContext.h"

#include <utility>

namespace QelHttpd {

std::shared_ptr<LocallyBridgeEngine> LocallyBridgeEngine::Create(const std::string& siteName,
                                                               const std::optional<std::string>& unixPath,
                                                               const std::vector<int32_t>& ports,
                                                               const std::string& siteUser)
{
    return std::make_shared<LocallyBridgeEngine>(siteName, unixPath, ports, siteUser);
}

LocallyBridgeEngine::LocallyBridgeEngine(std::string siteName, std::optional<std::string> unixPath,
                                       std::vector<int32_t> ports, std::string siteUser)
    : _siteName(std::move(siteName)),
      _unixPath(std::move(unixPath)),
      _ports(std::move(ports)),
      _siteUser(std::move(siteUser))
{
    // A non-empty path wins even when ports are given. With neither, a site named "shop" gets
    // /dev/shm/qel/shop.sock; in port mode _socketPath stays empty.
    if (IsUnixMode())
        _socketPath = _unixPath && !_unixPath->empty() ? *_unixPath : "/dev/shm/qel/" + _siteName + ".sock";
}

std::optional<LocallyBridgeEngine::Idle> LocallyBridgeEngine::TakeIdle()
{
    for (;;) {
        Idle entry;
        {
            std::lock_guard guard(_idleLock);
            if (_idle.empty())
                return std::nullopt;
            // Moving the entry out under the lock keeps two requests from getting the same
            // connection. The oldest is at the front, so stale ones are met and closed first.
            entry = std::move(_idle.front());
            _idle.pop_front();
        }
        try {
            if (entry.DeadlineMsec >= TimeHelper::MonoMsec() && entry.Socket->IsConnected() &&
                QelCommon::UnixSocketApis::SocketAvailable(entry.Socket->SocketHandle()))
                return entry;
        } catch (...) {
            // A check that throws ends the search, and Swap then opens a new connection.
            entry.Socket->Close();
            return std::nullopt;
        }
        entry.Socket->Close();
    }
}

void LocallyBridgeEngine::Swap(const std::shared_ptr<RequestContext>& context, SwapFailed failed)
{
    if (auto idle = TakeIdle()) {
        std::make_shared<Bridge::LocallyBridge>(std::move(idle->Socket), idle->Uses)->SwapAsync(context);
        return;
    }
    // The relay's steps never block: it starts where the connect ended.
    auto connected = [context, failed = std::move(failed)](
                         std::shared_ptr<QelNetEngine::Sockets::QelSocket> upstream,
                         Bridge::UpstreamFailure error) mutable {
        // Either `failed` runs or a bridge starts, never both; until then the captured context
        // keeps the request alive.
        if (!upstream) {
            failed(std::move(error));
            return;
        }
        std::make_shared<Bridge::LocallyBridge>(std::move(upstream), 0)->SwapAsync(context);
    };
    if (IsUnixMode())
        Bridge::LocalConnect::UnixAsync(_socketPath, _siteUser, std::move(connected));
    else
        Bridge::LocalConnect::TcpAsync(_ports, Bridge::BridgeBase::NextHostIndex(), std::move(connected));
}

void LocallyBridgeEngine::SocketReuse(std::shared_ptr<QelNetEngine::Sockets::QelSocket> socket, int32_t uses)
{
    if (!socket)
        return;
    {
        std::lock_guard guard(_idleLock);
        if (socket->IsConnected() && _idle.size() <= kMaxIdle && uses <= kMaxUses) {
            // Offered at 5000 ms, a connection may be taken up to 15000 ms.
            _idle.push_back({std::move(socket), TimeHelper::MonoMsec() + kIdleMsec, uses});
            return;
        }
    }
    socket->Close();
}

size_t LocallyBridgeEngine::IdleCount()
{
    std::lock_guard guard(_idleLock);
    return _idle.size();
}

}  // namespace QelHttpd
