#include "aspd/AspNetAcceptor.h"

#include "aspd/AspNetApplicationHost.h"

#include "common/Libc.h"
#include "common/ThreadPool.h"
#include "common/UnixSocketApis.h"
#include "net/NetCore.h"

#include <sys/socket.h>

#include <array>
#include <cstdint>

namespace QelAspd::AspxCore {

using QelNetEngine::Sockets::QelBlockSocket;

namespace {

// What the listener carries for its callback: the intake and its owner,
// held weakly so that a listener never keeps its context alive.
struct AcceptState {
    std::weak_ptr<RequestPreprocessor> Intake;
    std::weak_ptr<void> Owner;
    bool HasOwner = false;
};

// The busy reply and the close, on the accepting thread. What the client
// sent already is read first (without waiting), so that the close does not
// reset the connection before the reply is read.
void RefuseBusy(QelBlockSocket& socket)
{
    const int fd = socket.SocketHandle();
    AspNetApplicationHost::SendBusyMsg(fd);
    std::array<uint8_t, 4096> discard{};
    for (int i = 0; i < 16 && ::recv(fd, discard.data(), discard.size(), MSG_DONTWAIT) > 0; ++i) {
    }
    socket.Close();
}

}  // namespace

AspNetAcceptor::AspNetAcceptor(std::shared_ptr<RequestPreprocessor> intake, std::weak_ptr<void> owner)
    : _intake(std::move(intake)), _owner(std::move(owner))
{
}

AspNetAcceptor::~AspNetAcceptor() { Stop(); }

bool AspNetAcceptor::Start(int listen_sck)
{
    std::lock_guard lock(_lock);
    if (!_stoped)
        return false;
    _stoped = false;
    _listen_fd = listen_sck;
    const bool hasOwner = _owner.lock() != nullptr;
    auto state = std::make_shared<AcceptState>(AcceptState{_intake, _owner, hasOwner});
    acceptorBase = QelNetEngine::NetCore::AddListener_NoEpoll(listen_sck, false, &AspNetAcceptor::OnAccept, state);
    return true;
}

void AspNetAcceptor::Stop()
{
    std::shared_ptr<QelNetEngine::SocketAcceptorBase> listener;
    {
        std::lock_guard lock(_lock);
        if (_stoped)
            return;
        _stoped = true;
        listener = std::move(acceptorBase);
    }
    if (listener)
        listener->Close();
}

bool AspNetAcceptor::IsStopped() const
{
    std::lock_guard lock(_lock);
    return _stoped;
}

void AspNetAcceptor::OnAccept(int fd, const QelCommon::QelNetAddress& remot_addr, bool, const std::shared_ptr<void>& state)
{
    std::shared_ptr<QelBlockSocket> socket;
    try {
        socket = std::make_shared<QelBlockSocket>(fd, remot_addr);
    } catch (...) {
        if (remot_addr.Family != QelCommon::UnixSocketApis::Consts().AF_UNIX_)
            ::shutdown(fd, SHUT_RDWR);
        QelCommon::Libc::Close(fd);
        return;
    }
    const auto& accept = *static_cast<AcceptState*>(state.get());
    auto intake = accept.Intake.lock();
    auto owner = accept.Owner.lock();
    if (!intake || (accept.HasOwner && !owner)) {
        socket->Close();
        return;
    }
    // Heads being read and requests in flight, this connection not yet
    // among them: at the limit no thread would be free to read its head,
    // so it is answered here rather than left waiting in the queue. Only
    // this thread adds to the count, so the check holds until the add.
    if (intake->OpenConnections() >= intake->Limits().MaxInFlight) {
        RefuseBusy(*socket);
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
