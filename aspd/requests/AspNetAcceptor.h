// Accepts the connections of one application context on its own duplicate
// of the site's listening descriptor, on a thread of its own, and gives
// each connection to a thread of the general pool for the intake; at the
// admission limit it answers busy itself and leaves the close to a
// lingering closer. Each
// connection holds the acceptor's owner (the context's host) until it is
// served; the listener itself holds nothing.
#pragma once

#include "aspd/base/BusyReply.h"
#include "aspd/requests/LingeringCloser.h"
#include "aspd/requests/RequestPreprocessor.h"
#include "net/SocketAcceptorBase.h"

#include <memory>
#include <mutex>
#include <string_view>

namespace QelAspd::AspxCore {

class AspNetAcceptor {
public:
    // 74 bytes: too many requests in flight.
    static constexpr std::string_view BusyReply = QelAspd::BusyReply::kText;

    AspNetAcceptor(std::shared_ptr<RequestPreprocessor> intake, std::weak_ptr<void> owner = {});
    ~AspNetAcceptor();
    AspNetAcceptor(const AspNetAcceptor&) = delete;
    AspNetAcceptor& operator=(const AspNetAcceptor&) = delete;

    // Takes the descriptor and accepts on it; false while it accepts
    // already (the descriptor is then left to the caller). After Stop it
    // accepts again on the descriptor given.
    bool Start(int listen_sck);
    // Closes the listener and its descriptor (once per Start); connections
    // already accepted go on.
    void Stop();
    bool IsStopped() const;

    // Writes BusyReply on a connection refused at the admission limit.
    static void SendBusyMsg(int sckfd);

    static void OnAccept(int fd, const QelCommon::QelNetAddress& remote_addr, bool isSsl,
                         const std::shared_ptr<void>& state);

private:
    mutable std::mutex _lock;
    int _listen_fd = -1;
    bool _stopped = true;
    std::shared_ptr<RequestPreprocessor> _intake;
    std::weak_ptr<void> _owner;
    std::shared_ptr<QelNetEngine::SocketAcceptorBase> acceptorBase;
    // Ends the connections refused with the busy reply.
    std::shared_ptr<LingeringCloser> _closer = std::make_shared<LingeringCloser>();
};

}  // namespace QelAspd::AspxCore
