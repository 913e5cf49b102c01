#include "net/QelTcpWriterApi.h"

#include "common/Libc.h"
#include "common/UnixSocketApis.h"
#include "common/UnhandledException.h"
#include "net/EngineBinding.h"
#include "net/EngineHandlers.h"
#include "net/NetCore.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace QelNetEngine {

namespace {

using QelCommon::Libc;

// One write in flight; its address is the engine's user data.
struct WriteState {
    QelTcpWriterApi::WriteDone done;
};

void* ToUdata(QelTcpWriterApi::WriteDone done)
{
    return std::make_unique<WriteState>(WriteState{std::move(done)}).release();
}

int WriteTimeout(int timeout) noexcept { return timeout < 3 ? 30 : timeout; }

}  // namespace

namespace EngineHandlers {

// Shared by every write form, on an engine worker.
void TcpWrite__Complete(int sck, int error, void* udatPtr) noexcept
{
    std::unique_ptr<WriteState> state(static_cast<WriteState*>(udatPtr));
    if (!state) {
        // Without its state the write's owner is unknown: the descriptor
        // may already belong to someone else, so it is left alone.
        NetCore::WriteLog("* ERROR: QelTcpWriterApi: write completion without its state, fd=" + std::to_string(sck));
        return;
    }
    QelCommon::UnhandledException::Guard([&] { state->done(error == 0); });
}

}  // namespace EngineHandlers

using EngineHandlers::TcpWrite__Complete;

void QelTcpWriterApi::Qel_Tcp_WriteByteAsync(int fd, const void* buf1, size_t len1, const void* buf2, size_t len2,
                                             void* udata, Qel_TcpWrite_Complete_Callback cb, int timeout_sec) noexcept
{
    const EngineFunctions* table = EngineBinding::Table();
    if (!table) {
        Libc::SetLastErrno(ENOSYS);
        cb(fd, ENOSYS, udata);
        return;
    }
    errno = 0;
    table->Qel_Tcp_WriteByteAsync(fd, buf1, len1, buf2, len2, udata, cb, timeout_sec);
    Libc::SaveErrno();
}

void QelTcpWriterApi::Qel_Tcp_WriteFileAsync(int fd, const void* head, size_t head_len, int file_fd, off_t offset,
                                             size_t count, void* udata, Qel_TcpWrite_Complete_Callback cb,
                                             int timeout_sec) noexcept
{
    const EngineFunctions* table = EngineBinding::Table();
    if (!table) {
        Libc::SetLastErrno(ENOSYS);
        cb(fd, ENOSYS, udata);
        return;
    }
    errno = 0;
    table->Qel_Tcp_WriteFileAsync(fd, head, head_len, file_fd, offset, count, udata, cb, timeout_sec);
    Libc::SaveErrno();
}

std::optional<bool> QelTcpWriterApi::TcpWriteAsync(int sck, std::span<const uint8_t> part1,
                                                   std::span<const uint8_t> part2, int timeout, WriteDone done)
{
    const size_t total = part1.size() + part2.size();
    if (total == 0)
        return true;
    timeout = WriteTimeout(timeout);
    if (total < kSmallWrite) {
        const int timeoutMsec = timeout * 1000;
        if (part2.empty())
            return QelCommon::UnixSocketApis::SendBytes_Block(sck, part1, timeoutMsec);
        if (part1.empty())
            return QelCommon::UnixSocketApis::SendBytes_Block(sck, part2, timeoutMsec);
        std::array<uint8_t, kSmallWrite> joined;
        std::memcpy(joined.data(), part1.data(), part1.size());
        std::memcpy(joined.data() + part1.size(), part2.data(), part2.size());
        return QelCommon::UnixSocketApis::SendBytes_Block(sck, std::span(joined.data(), total), timeoutMsec);
    }
    Qel_Tcp_WriteByteAsync(sck, part1.data(), part1.size(), part2.data(), part2.size(), ToUdata(std::move(done)),
                           &TcpWrite__Complete, timeout);
    return std::nullopt;
}

void QelTcpWriterApi::TcpWriteAsync(int sck, std::span<const uint8_t> part1, std::span<const uint8_t> part2,
                                    WriteDone callback, int timeout)
{
    if (part1.empty() && part2.empty()) {
        callback(true);
        return;
    }
    Qel_Tcp_WriteByteAsync(sck, part1.data(), part1.size(), part2.data(), part2.size(), ToUdata(std::move(callback)),
                           &TcpWrite__Complete, WriteTimeout(timeout));
}

std::optional<bool> QelTcpWriterApi::Tcp_SendFile(int socket, std::span<const uint8_t> header, int filefd,
                                                  int64_t foffset, int64_t fcount, int tmout, WriteDone done)
{
    const bool hasFile = filefd >= 1 && fcount >= 1;
    if (header.empty() && !hasFile)
        return true;
    Qel_Tcp_WriteFileAsync(socket, header.empty() ? nullptr : header.data(), header.size(), hasFile ? filefd : -1,
                           static_cast<off_t>(foffset < 0 ? 0 : foffset), hasFile ? static_cast<size_t>(fcount) : 0,
                           ToUdata(std::move(done)), &TcpWrite__Complete, tmout);
    return std::nullopt;
}

}  // namespace QelNetEngine
