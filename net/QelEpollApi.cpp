/*
 * Forwards event-pump and accept-pump calls to the function table of the native engine. Each
 * wrapper goes through Bound, which fetches the table, clears errno, makes the call and saves
 * errno for the calling thread. A caller must read the saved error before its next call here,
 * because that call replaces it.
 */
#include "net/QelEpollApi.h"

#include "common/Libc.h"
#include "net/EngineBinding.h"

#include <cerrno>
#include <climits>

namespace QelNetEngine {

namespace {

using QelCommon::Libc;

// Runs one engine call with errno cleared before it and saved after it;
// without a table the call fails with ENOSYS and `unbound` is returned.
template <class R, class Call>
R Bound(R unbound, Call&& call) noexcept
{
    // Fetched once, so a wrapper that tests an entry and then calls it works on one table
    // throughout.
    const EngineFunctions* table = EngineBinding::Table();
    if (!table) {
        Libc::SetLastErrno(ENOSYS);
        return unbound;
    }
    errno = 0;
    R result = call(*table);
    Libc::SaveErrno();
    return result;
}

template <class Call>
void BoundVoid(Call&& call) noexcept
{
    // The 0 only gives Bound a value to return; a void call reports failure through the saved
    // errno alone.
    Bound(0, [&](const EngineFunctions& t) {
        call(t);
        return 0;
    });
}

}  // namespace

int QelEpollApi::QelEpoll_Init() noexcept
{
    return Bound(-1, [](const EngineFunctions& t) { return t.QelEpoll_Init(); });
}

int QelEpollApi::QelEpoll_Start() noexcept
{
    return Bound(-1, [](const EngineFunctions& t) { return t.QelEpoll_Start(); });
}

bool QelEpollApi::QelEpoll_IsRunning() noexcept
{
    return Bound(false, [](const EngineFunctions& t) { return t.QelEpoll_IsRunning(); });
}

void QelEpollApi::QelEpoll_Close() noexcept
{
    BoundVoid([](const EngineFunctions& t) { t.QelEpoll_Close(); });
}

int QelEpollApi::QelEpoll_Listen(int sck, SOCKEVENT kind, void* udata, QelEpoll_Event_Callback callback,
                                 unsigned timeout_sec) noexcept
{
    // Capped because a larger value would not fit the engine's int: 3000000000 becomes 2147483647.
    const int timeout = timeout_sec > INT_MAX ? INT_MAX : static_cast<int>(timeout_sec);
    return Bound(-1, [&](const EngineFunctions& t) { return t.QelEpoll_Listen(sck, kind, udata, callback, timeout); });
}

int QelEpollApi::QelEpoll_ListenEdge(int sck, void* udata, QelEpoll_Event_Callback callback, unsigned timeout_sec,
                                     bool fresh) noexcept
{
    const int timeout = timeout_sec > INT_MAX ? INT_MAX : static_cast<int>(timeout_sec);
    return Bound(-1, [&](const EngineFunctions& t) {
        // The edge entry may be null in a table; the plain read wait then takes over and fresh has
        // no effect.
        return t.QelEpoll_ListenEdge ? t.QelEpoll_ListenEdge(sck, udata, callback, timeout, fresh ? 1 : 0)
                                     : t.QelEpoll_Listen(sck, CanRead, udata, callback, timeout);
    });
}

void QelEpollApi::QelEpoll_Remove(int fd, int ignored) noexcept
{
    BoundVoid([&](const EngineFunctions& t) { t.QelEpoll_Remove(fd, ignored); });
}

int64_t QelEpollApi::QelNowMsec() noexcept
{
    // The type of the first argument sets the result type, and a plain 0 would cut the time to an
    // int.
    return Bound(int64_t{0}, [](const EngineFunctions& t) { return t.QelNowMsec(); });
}

void QelAcceptApi::Qel_Accept_Init() noexcept
{
    BoundVoid([](const EngineFunctions& t) { t.Qel_Accept_Init(); });
}

int QelAcceptApi::Qel_Accept_Add(int listen_fd, AcceptEventCallback callback) noexcept
{
    return Bound(-1, [&](const EngineFunctions& t) { return t.Qel_Accept_Add(listen_fd, callback); });
}

void QelAcceptApi::Qel_Accept_Remove(int listen_fd) noexcept
{
    BoundVoid([&](const EngineFunctions& t) { t.Qel_Accept_Remove(listen_fd); });
}

}  // namespace QelNetEngine
