// A listener with its own accept thread; the creator's callback runs on
// that thread, one connection after another.
//
// Several listeners may accept on duplicates of one listening socket, so
// stopping one must not disturb the others: shutdown() would stop every
// duplicate, and close() does not wake a thread blocked in accept(). The
// thread therefore polls the (non-blocking) listening descriptor together
// with an eventfd that Close signals.
#pragma once

#include "common/UniqueFd.h"
#include "net/NetCore.h"
#include "common/QelNetAddress.h"
#include "net/SocketAcceptorBase.h"

#include <mutex>
#include <thread>

namespace QelNetEngine {

class SocketAcceptor_local final : public SocketAcceptorBase {
public:
    using AcceptCallback = NetCore::LocalAcceptCallback;

    struct AcceptContent {
        int Sock = -1;
        QelCommon::QelNetAddress Addr;
    };

    static constexpr int kOutOfDescriptorsPauseMsec = 1000;

    // Makes the descriptor non-blocking. Create with std::make_shared.
    SocketAcceptor_local(int sockfd, bool isSsl, AcceptCallback callback, std::shared_ptr<void> state);
    ~SocketAcceptor_local() override;

    void StartAsyncAccept() override;
    // Wakes the accept thread, waits for it (unless called on it) and
    // closes the descriptor.
    void Close() override;

    bool HaveDefer() const noexcept { return _haveDefer; }

private:
    void AcceptLoop(int listenFd, int wakeFd);
    void CallbackCaller(const AcceptContent& content) const;
    // Waits up to msec for Close; true when Close came.
    bool WaitForStop(int wakeFd, int msec) const;

    std::atomic<bool> _asyncAcceptCanContinue{false};
    std::atomic<bool> _started{false};
    AcceptCallback _cbAcceptFunc;
    std::shared_ptr<void> _state;
    bool _haveDefer = false;
    bool _isSslConn = false;
    QelCommon::UniqueFd _wake;
    std::mutex _threadLock;
    std::thread _thread;
};

}  // namespace QelNetEngine
