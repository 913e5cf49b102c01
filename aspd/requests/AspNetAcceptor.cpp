#include "aspd/requests/AspNetAcceptor.h"

#include "aspd/base/BusyLog.h"

#include "common/Libc.h"
#include "common/ThreadPool.h"
#include "common/UniqueFd.h"
#include "common/UnixSocketApis.h"
#include "net/NetCore.h"

#include <sys/socket.h>

namespace QelAspd::AspxCore {

using QelNetEngine::Sockets::QelBlockSocket;

namespace {

// What the listener carries for its callback: the intake and its owner,
// held weakly so that a listener never keeps its context alive, and the
// closer of refused connections.
struct AcceptState {
    std::weak_ptr<RequestPreprocessor> Intake;
    std::weak_ptr<void> Owner;
    bool HasOwner = false;
    std::shared_ptr<LingeringCloser> Closer;
};

}  // namespace

AspNetAcceptor::AspNetAcceptor(std::shared_ptr<RequestPreprocessor> intake, std::weak_ptr<void> owner)
    : _intake(std::move(intake)), _owner(std::move(owner))
{
}

AspNetAcceptor::~AspNetAcceptor() { Stop(); }

bool AspNetAcceptor::Start(int listen_sck)
{
    std::lock_guard lock(_lock);
    if (!_stopped)
        return false;
    _stopped = false;
    _listen_fd = listen_sck;
    const bool hasOwner = _owner.lock() != nullptr;
    auto state = std::make_shared<AcceptState>(AcceptState{_intake, _owner, hasOwner, _closer});
    acceptorBase = QelNetEngine::NetCore::AddListener_NoEpoll(listen_sck, false, &AspNetAcceptor::OnAccept, state);
    return true;
}

void AspNetAcceptor::Stop()
{
    std::shared_ptr<QelNetEngine::SocketAcceptorBase> listener;
    {
        std::lock_guard lock(_lock);
        if (_stopped)
            return;
        _stopped = true;
        listener = std::move(acceptorBase);
    }
    if (listener)
        listener->Close();
}

bool AspNetAcceptor::IsStopped() const
{
    std::lock_guard lock(_lock);
    return _stopped;
}

void AspNetAcceptor::SendBusyMsg(int sckfd) { BusyReply::Send(sckfd); }

void AspNetAcceptor::OnAccept(int fd, const QelCommon::QelNetAddress& remote_addr, bool, const std::shared_ptr<void>& state)
{
    const auto& accept = *static_cast<AcceptState*>(state.get());
    auto intake = accept.Intake.lock();
    // Heads being read and requests in flight, this connection not yet
    // among them: at the limit no thread would be free to read its head,
    // so it is answered here rather than left waiting in the queue. Only
    // this thread adds to the count, so the check holds until the add.
    if (intake && intake->OpenConnections() >= intake->Limits().MaxInFlight) {
        QelCommon::UniqueFd refused(fd);
        SendBusyMsg(refused.Get());
        BusyLog::Worker().Answered(intake->Limits().MaxInFlight);
        // Its request may still be on its way: closed without a reset.
        accept.Closer->Add(std::move(refused));
        return;
    }
    // A burst of busy answers that ended is told once the next is taken.
    BusyLog::Worker().Flush();
    std::shared_ptr<QelBlockSocket> socket;
    try {
        socket = std::make_shared<QelBlockSocket>(fd, remote_addr);
    } catch (...) {
        if (remote_addr.Family != QelCommon::UnixSocketApis::Consts().AF_UNIX_)
            ::shutdown(fd, SHUT_RDWR);
        QelCommon::Libc::Close(fd);
        return;
    }
    auto owner = accept.Owner.lock();
    if (!intake || (accept.HasOwner && !owner)) {
        socket->Close();
        return;
    }
    // The owner is held while the connection is served.
    auto item = [intake, owner, socket, served = intake->Accepted()]() mutable {
        intake->Process(std::move(socket), served);
    };
    if (!QelCommon::ThreadPool::TryQueue(std::move(item)))
        socket->Close();
}

}  // namespace QelAspd::AspxCore
