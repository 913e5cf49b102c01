// The common base of the listeners: it owns one listening descriptor
// (already bound and listening) and closes it when the listener closes.
#pragma once

#include "common/Libc.h"
#include "common/UnixSocketApis.h"

#include <atomic>
#include <cerrno>
#include <memory>

namespace QelNetEngine {

class SocketAcceptorBase : public std::enable_shared_from_this<SocketAcceptorBase> {
public:
    SocketAcceptorBase(const SocketAcceptorBase&) = delete;
    SocketAcceptorBase& operator=(const SocketAcceptorBase&) = delete;
    virtual ~SocketAcceptorBase() = default;

    // Stops accepting and closes the descriptor; safe to call more than once.
    virtual void Close() = 0;
    virtual void StartAsyncAccept() = 0;

    // The listening descriptor; 0 once closed.
    int SocketHandle() const noexcept { return _SocketHandle.load(); }
    bool IsAccepting() const noexcept { return _IsAccepting.load(); }

protected:
    explicit SocketAcceptorBase(int sockfd) noexcept : _SocketHandle(sockfd) {}

    // SetBlock, repeated (with a yield) while it fails with EINTR.
    static void SetBlockRetry(int fd, bool block)
    {
        while (QelCommon::UnixSocketApis::SetBlock(fd, block) == -1 &&
               QelCommon::Libc::LastErrno() == EINTR)
            QelCommon::Libc::Sched_Yield();
    }

    std::atomic<int> _SocketHandle;
    std::atomic<bool> _IsAccepting{false};
};

}  // namespace QelNetEngine
