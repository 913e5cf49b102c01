// A listener served by the native accept pump. Each readiness event
// accepts up to 32 connections on the engine worker and hands each one to
// the general thread pool, where the creator's callback runs.
//
// The accept pump's callback carries no user data: one static function
// finds the listener by its descriptor in a locked table. Close takes the
// entry out together with the pump registration before the descriptor is
// closed, so a reused descriptor number never reaches a closed listener.
#pragma once

#include "engine/qelepoll.h"
#include "net/NetCore.h"
#include "common/QelNetAddress.h"
#include "net/SocketAcceptorBase.h"

#include <mutex>

namespace QelNetEngine {

class SocketAcceptor_epoll final : public SocketAcceptorBase {
public:
    using AcceptCallback = NetCore::EpollAcceptCallback;

    struct AcceptContent {
        int Sock = -1;
        QelCommon::QelNetAddress Addr;
    };

    static constexpr int kAcceptsPerEvent = 32;
    // How long the listener rests after running out of descriptors.
    static constexpr int kOutOfDescriptorsPauseMsec = 1000;

    // Makes the descriptor non-blocking. Create with std::make_shared.
    SocketAcceptor_epoll(int sockfd, bool isSsl, AcceptCallback callback);
    ~SocketAcceptor_epoll() override;

    void StartAsyncAccept() override;
    void Close() override;
    // The accept pump's event, on an engine worker.
    void OnAccept(int fd, QEL_ACCEPT_EVENTS evt);

    bool HaveDefer() const noexcept { return _haveDefer; }
    bool IsSsl() const noexcept { return _isSslConn; }

private:
    void CallbackCaller(const AcceptContent& content) const;
    // Called with _lock held: leaves the pump and schedules the return.
    void PauseLocked(int handle);
    void ResumeAfterPause();

    std::mutex _lock;  // accept calls against Close, pause and resume
    std::atomic<bool> _asyncAcceptCanContinue{false};
    std::atomic<bool> _started{false};
    bool _paused = false;  // under _lock
    AcceptCallback _cbAcceptFunc;
    bool _haveDefer = false;
    bool _isSslConn = false;
};

}  // namespace QelNetEngine
