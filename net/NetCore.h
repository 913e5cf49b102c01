// NetCore: the static core of the network engine. It starts the native
// event pump on first use, keeps the list of epoll listeners, offers
// one-shot read waits and carries the engine's log sink.
//
// The first use that needs the engine (any operation below except the log
// sink and the connection counts) starts it. A failed start stays failed:
// that use and every later one throw NetCoreInitError carrying the first
// failure.
#pragma once

#include "common/Completion.h"
#include "engine/qelepoll.h"
#include "net/InitOnce.h"
#include "common/QelNetAddress.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace QelNetEngine {

class SocketAcceptorBase;

// The engine could not be started; what() is the first failure's text.
using NetCoreInitError = InitializationError;

class NetCore {
public:
    using SOCKEVENT = ::SOCKEVENT;
    // Epoll listeners: runs on a general-pool thread per connection.
    using EpollAcceptCallback = void (*)(int fd, bool isSsl, const QelCommon::QelNetAddress& remote);
    // Local listeners: runs on the listener's own accept thread.
    using LocalAcceptCallback = void (*)(int fd, const QelCommon::QelNetAddress& remote, bool isSsl,
                                         const std::shared_ptr<void>& state);
    using ReadWaitCallback = QelCommon::Completion<void(SOCKEVENT)>;
    // (descriptor, 1 readable / 0 time-out / -1 other)
    using ReadWaitDone = QelCommon::Completion<void(int, int)>;
    using LogSink = std::function<void(const std::string&)>;

    // Starts the engine now (or rethrows its stored start failure).
    static void Start();

    // Registers a listening descriptor with the accept pump; the listener
    // owns the descriptor from now on. Start failures propagate and the
    // listener stays in the list.
    static void AddListener_epoll(int sockfd, bool isSsl, EpollAcceptCallback callback);
    // A started thread-driven listener; its owner closes it.
    static std::shared_ptr<SocketAcceptorBase> AddListener_NoEpoll(int sockfd, bool isSsl,
                                                                   LocalAcceptCallback callback,
                                                                   std::shared_ptr<void> state);
    static void RemoveListener(int sckfd);
    static void CloseAllListens();
    // Once per process; nothing when the engine was never started.
    static void CloseEngine();

    // A one-shot read wait; the callback runs on a general-pool thread (or
    // the work-thread pool, or the engine worker when both refuse). True
    // when the wait is registered; timeout 0 means 30 s.
    static bool AsyncWaitRead(int sck, ReadWaitCallback callback, unsigned timeout_sec);
    // The same as a completion run on the engine worker. Throws
    // std::runtime_error when sck < 3 or the wait cannot be registered.
    static void WaitCanReadAsync(int sck, unsigned timeout_sec, ReadWaitDone done);
    static void RemoveEventListenTask(int fd);

    static void SetLogOutputFunction(LogSink sink);
    static void WriteLog(std::string_view msg);

    static int SocketConnectionCount() noexcept;
    static int GetConnections(uint64_t ipid);
    static int64_t Now_msecs();
};

}  // namespace QelNetEngine
