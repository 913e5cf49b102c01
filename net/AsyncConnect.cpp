#include "net/AsyncConnect.h"

#include "common/Libc.h"
#include "common/UnixSocketApis.h"
#include "net/EngineBinding.h"
#include "net/EventLoops.h"

#include <algorithm>
#include <cerrno>
#include <memory>

namespace QelNetEngine {

namespace {

using QelCommon::UniqueFd;
using QelCommon::UnixSocketApis;

// Closes a connecting descriptor no wait is pending on; the engine forgets
// the loop it was placed on.
void CloseUnused(UniqueFd& fd) noexcept
{
    if (fd)
        EventLoops::ForgetClosing(fd.Get());
    fd.Reset();
}

struct Waiting {
    UniqueFd Fd;
    AsyncConnect::Done Done;
};

void OnConnected(int /*fd*/, int error, void* udata)
{
    std::unique_ptr<Waiting> waiting(static_cast<Waiting*>(udata));
    UniqueFd fd = std::move(waiting->Fd);
    if (error != 0)
        CloseUnused(fd);  // the wait has ended: no engine wait is left on it
    waiting->Done(std::move(fd), error);
}

int WholeSeconds(int msec) { return std::max(1, (msec + 999) / 1000); }

// The shared library's engine has no connect wait: a pool thread waits.
void WaitOnPool(UniqueFd fd, int timeoutMsec, AsyncConnect::Done done)
{
    auto waiting = std::make_shared<Waiting>(Waiting{std::move(fd), std::move(done)});
    EventLoops::RunBlocking([waiting, timeoutMsec] {
        const int ready = UnixSocketApis::WaitForWrite(waiting->Fd.Get(), timeoutMsec);
        int error = ready == 1 ? UnixSocketApis::ConnectResult(waiting->Fd.Get()) : ETIMEDOUT;
        if (ready < 0)
            error = ECONNABORTED;
        UniqueFd result = std::move(waiting->Fd);
        if (error != 0)
            result.Reset();
        waiting->Done(std::move(result), error);
    });
}

}  // namespace

bool AsyncConnect::OnLoops() noexcept
{
    const EngineFunctions* table = EngineBinding::Table();
    return table && table->QelEpoll_ConnectWait;
}

void AsyncConnect::Tcp(const std::string& ip, int port, int timeoutMsec, const std::string& bindIp, Done done)
{
    int raw = -1;
    int error = 0;
    const auto start = UnixSocketApis::TcpConnectStart(ip, port, raw, error, bindIp);
    UniqueFd fd(raw);
    if (start == UnixSocketApis::ConnectStart::Failed) {
        done(UniqueFd(), error != 0 ? error : ECONNREFUSED);
        return;
    }
    // The connection serves the request running on this loop: its waits
    // and completions run here too, with no hand-over between threads.
    EventLoops::KeepOnCurrentLoop(fd.Get());
    if (start == UnixSocketApis::ConnectStart::Connected) {
        done(std::move(fd), 0);
        return;
    }
    if (!OnLoops()) {
        WaitOnPool(std::move(fd), timeoutMsec, std::move(done));
        return;
    }
    const int descriptor = fd.Get();
    auto waiting = std::make_unique<Waiting>(Waiting{std::move(fd), std::move(done)});
    if (EngineBinding::Table()->QelEpoll_ConnectWait(descriptor, waiting.get(), &OnConnected,
                                                     WholeSeconds(timeoutMsec)) == 0) {
        waiting.release();  // OnConnected takes it back
        return;
    }
    const int failed = errno != 0 ? errno : ENOMEM;
    CloseUnused(waiting->Fd);
    waiting->Done(UniqueFd(), failed);
}

}  // namespace QelNetEngine
