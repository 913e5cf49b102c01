#include "net/QelSocketWriter.h"

#include "common/Libc.h"
#include "common/ThreadPool.h"
#include "common/UnhandledException.h"
#include "net/EventLoops.h"
#include "net/NetCore.h"
#include "net/QelTcpWriterApi.h"
#include "net/Recycled.h"
#include "net/WorkThreadPool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

namespace QelNetEngine::Sockets {

namespace {

std::atomic<int64_t> g_tlsBytesHeld{0};

// A TLS send's chunk or file block. Its memory is counted, and Release
// gives it back: a record idle in its thread's pool must hold none (an
// assignment of {} would keep the capacity).
class CountedBytes {
public:
    CountedBytes() = default;
    CountedBytes(const CountedBytes&) = delete;
    CountedBytes& operator=(const CountedBytes&) = delete;
    ~CountedBytes() { Release(); }

    bool Empty() const noexcept { return bytes_.empty(); }
    std::span<const uint8_t> View() const noexcept { return bytes_; }
    uint8_t* Data() noexcept { return bytes_.data(); }
    void Resize(size_t size)
    {
        bytes_.resize(size);
        Recount();
    }
    void Assign(std::vector<uint8_t>&& bytes) noexcept
    {
        bytes_ = std::move(bytes);
        Recount();
    }
    void Release() noexcept
    {
        std::vector<uint8_t>().swap(bytes_);
        Recount();
    }

private:
    void Recount() noexcept
    {
        const size_t now = bytes_.capacity();
        g_tlsBytesHeld.fetch_add(static_cast<int64_t>(now) - static_cast<int64_t>(counted_),
                                 std::memory_order_relaxed);
        counted_ = now;
    }

    std::vector<uint8_t> bytes_;
    size_t counted_ = 0;
};

// One pending write. It lives in the engine write's completion (or in the
// continuation posted from it) while a send is in flight.
struct DataPackForWrite {
    std::shared_ptr<QelSocket> Socket;
    std::span<const uint8_t> BytesA;
    std::span<const uint8_t> BytesB;
    // Owned by the write alone, or shared with a cache that keeps it open.
    std::shared_ptr<const QelCommon::UniqueFd> FileHandle;
    int64_t FileLen = 0;
    int64_t FileOffset = 0;
    QelSocket::SendDone UserSendCompleteFunc;
    uint32_t Timeout_Sec = 30;
    bool ResultIsError = false;
    // TLS: the encrypted chunk in flight, and the file block being encrypted.
    CountedBytes LastTask;
    CountedBytes FileBlock;
    bool IsSendFile = false;

    void Clear() noexcept
    {
        Socket.reset();
        BytesA = {};
        BytesB = {};
        FileHandle.reset();
        FileLen = 0;
        FileOffset = 0;
        UserSendCompleteFunc.Reset();
        Timeout_Sec = 30;
        ResultIsError = false;
        LastTask.Release();
        FileBlock.Release();
        IsSendFile = false;
    }
};
using PackPtr = Recycled<DataPackForWrite>::Ptr;

void RealWrite(PackPtr pack, bool isepoll);

// A continuation of an engine write's completion: on the loop thread that
// completed it in the inline mode, else on the general pool.
void ContinueAfterEngine(EventLoops::Step step)
{
    if (EventLoops::Enabled())
        step();
    else
        QelCommon::ThreadPool::Post(std::move(step));
}

void AsyncCallback_ToCaller(PackPtr pack, bool iserr, bool fromEpoll)
{
    // The send's own memory goes before its completion runs, which may go
    // on to the connection's next request.
    pack->FileHandle.reset();
    pack->BytesA = {};
    pack->BytesB = {};
    pack->LastTask.Release();
    pack->FileBlock.Release();
    pack->Socket->ReleaseWriteFlag();
    pack->ResultIsError = iserr;
    if (fromEpoll) {
        pack->UserSendCompleteFunc(!iserr);
        return;
    }
    WorkThreadPool::Item item{[done = std::move(pack->UserSendCompleteFunc), iserr]() mutable { done(!iserr); }};
    if (EventLoops::Enabled()) {
        EventLoops::Complete(pack->Socket->SocketHandle(), std::move(item));
        return;
    }
    try {
        WorkThreadPool::QueueUserWorkItem(std::move(item));
        return;
    } catch (...) {
    }
    // Refused by the work-thread pool: the general pool never refuses.
    if (item)
        QelCommon::ThreadPool::Post(std::move(item));
}

void TcpWriterWriteComplete(PackPtr pack, bool ok)
{
    // The engine's file writer never closes the file: it is closed here.
    AsyncCallback_ToCaller(std::move(pack), !ok, true);
}

void LastTaskWriteComplete(PackPtr pack, bool ok)
{
    if (!ok) {
        AsyncCallback_ToCaller(std::move(pack), true, true);
        return;
    }
    pack->LastTask.Release();
    RealWrite(std::move(pack), true);
}

// Send time-outs below 3 s mean 30 s.
int TimeoutOf(const DataPackForWrite& pack)
{
    return pack.Timeout_Sec < 3 ? 30 : static_cast<int>(std::min<uint32_t>(pack.Timeout_Sec, 86400));
}

// Reads the next block of the file into FileBlock; false at the end of the
// file or on a read error.
bool ReadFileBlock(DataPackForWrite& pack)
{
    const auto want = static_cast<size_t>(std::min(pack.FileLen, QelSocketWriter::kFileBlock));
    pack.FileBlock.Resize(want);
    ssize_t n;
    do {
        n = ::pread(pack.FileHandle->Get(), pack.FileBlock.Data(), want, static_cast<off_t>(pack.FileOffset));
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return false;
    pack.FileBlock.Resize(static_cast<size_t>(n));
    pack.FileLen -= n;
    pack.FileOffset += n;
    if (pack.FileLen <= 0) {
        pack.FileHandle.reset();
        pack.FileLen = 0;
        pack.FileOffset = 0;
    }
    return true;
}

// A loop, so a long TLS write whose chunks go out at once does not nest.
void RealWrite(PackPtr pack, bool isepoll)
{
    for (;;) {
        QelSocket& sck = *pack->Socket;
        const int fd = sck.SocketHandle();
        if (fd <= 2) {
            AsyncCallback_ToCaller(std::move(pack), true, isepoll);
            return;
        }
        if (!pack->LastTask.Empty()) {
            const std::span<const uint8_t> chunk = pack->LastTask.View();
            const int timeout = TimeoutOf(*pack);
            // The engine write's completion holds the pack (and the chunk in
            // it); when the chunk went out at once the pack is taken back.
            auto holder = std::make_shared<PackPtr>(std::move(pack));
            QelTcpWriterApi::WriteDone later = [holder](bool ok) {
                ContinueAfterEngine([holder, ok] { LastTaskWriteComplete(std::move(*holder), ok); });
            };
            const std::optional<bool> now = QelTcpWriterApi::TcpWriteAsync(fd, chunk, {}, timeout, std::move(later));
            if (!now)
                return;
            pack = std::move(*holder);
            if (!*now) {
                AsyncCallback_ToCaller(std::move(pack), true, true);
                return;
            }
            pack->LastTask.Release();
            isepoll = true;
            continue;
        }
        QelCommon::SslUnit* ssl = sck.Ssl();
        if (!ssl) {
            if (EventLoops::Enabled()) {
                // What goes out at once completes without an engine write.
                const int file = pack->FileHandle ? pack->FileHandle->Get() : -1;
                const std::optional<bool> now =
                    pack->IsSendFile
                        ? QelTcpWriterApi::SendFileWhatGoesNow(fd, pack->BytesA, file, pack->FileOffset,
                                                               pack->FileLen)
                        : QelTcpWriterApi::SendWhatGoesNow(fd, pack->BytesA, pack->BytesB);
                if (now) {
                    EventLoops::Complete(fd, [pack = std::move(pack), ok = *now]() mutable {
                        TcpWriterWriteComplete(std::move(pack), ok);
                    });
                    return;
                }
            }
            const std::span<const uint8_t> a = pack->BytesA;
            const std::span<const uint8_t> b = pack->BytesB;
            const int timeout = TimeoutOf(*pack);
            const bool isFile = pack->IsSendFile;
            const int file = pack->FileHandle ? pack->FileHandle->Get() : -1;
            const int64_t offset = pack->FileOffset;
            const int64_t length = pack->FileLen;
            auto holder = std::make_shared<PackPtr>(std::move(pack));
            QelTcpWriterApi::WriteDone done = [holder](bool ok) {
                ContinueAfterEngine([holder, ok] { TcpWriterWriteComplete(std::move(*holder), ok); });
            };
            std::optional<bool> now =
                isFile ? QelTcpWriterApi::Tcp_SendFile(fd, a, file, offset, length, timeout, std::move(done))
                       : QelTcpWriterApi::TcpWriteAsync(fd, a, b, timeout, std::move(done));
            // A result known at once: inline on a loop (nesting bounded),
            // else as a continuation on the general pool.
            if (now)
                EventLoops::Complete(fd, [holder, ok = *now] { TcpWriterWriteComplete(std::move(*holder), ok); });
            return;
        }
        if (!pack->BytesA.empty()) {
            auto out = ssl->LocalDataToNetData(pack->BytesA);
            if (out.Error) {
                sck.MarkDisconnected();
                AsyncCallback_ToCaller(std::move(pack), true, isepoll);
                return;
            }
            pack->BytesA = pack->BytesA.last(std::min(out.NotTaken, pack->BytesA.size()));
            if (out.Data.empty()) {
                AsyncCallback_ToCaller(std::move(pack), true, isepoll);
                return;
            }
            pack->LastTask.Assign(std::move(out.Data));
            continue;
        }
        if (!pack->BytesB.empty()) {
            pack->BytesA = std::exchange(pack->BytesB, {});
            continue;
        }
        if (!pack->FileHandle || !pack->FileHandle->Valid() || pack->FileLen < 1) {
            // A file that ended before its range did is a failure: the
            // caller would otherwise keep the connection for the next
            // response behind a short body.
            const bool shortFile = pack->IsSendFile && pack->FileLen > 0;
            AsyncCallback_ToCaller(std::move(pack), shortFile, isepoll);
            return;
        }
        if (!ReadFileBlock(*pack)) {
            AsyncCallback_ToCaller(std::move(pack), true, isepoll);
            return;
        }
        pack->BytesA = pack->FileBlock.View();
    }
}

bool WaitAndChangeToWriteState(QelSocket& sck)
{
    for (int i = 0; i < QelSocketWriter::kWriteFlagAttempts; ++i) {
        if (sck.TryTakeWriteFlag())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(QelSocketWriter::kWriteFlagSleepMsec));
    }
    return false;
}

// A write that found the flag taken waits for it (250 x 5 ms). A loop
// thread must not sleep: the wait moves to the general pool and the write
// starts from there. Returns true when the write was handed on that way;
// false when the flag is now held here or `done` already failed.
template <class StartFn>
bool WaitForWriteFlagOffLoop(const std::shared_ptr<QelSocket>& sck, QelSocket::SendDone&& done, StartFn&& start)
{
    if (!EventLoops::OnLoopThread()) {
        if (!WaitAndChangeToWriteState(*sck))
            done(false);  // leaves `done` empty: the caller stops
        return false;
    }
    EventLoops::RunBlocking([sck, done = std::move(done), start = std::move(start)]() mutable {
        if (!WaitAndChangeToWriteState(*sck)) {
            done(false);
            return;
        }
        start(std::move(done));
    });
    return true;
}

// A pack for a socket whose write flag this call holds; the flag is given
// back when the pack cannot be made.
PackPtr NewPack(const std::shared_ptr<QelSocket>& sck, QelSocket::SendDone&& done, uint32_t tmout_sec)
{
    PackPtr pack;
    try {
        pack = Recycled<DataPackForWrite>::Take();
    } catch (...) {
        sck->ReleaseWriteFlag();
        throw;
    }
    pack->Socket = sck;
    pack->Timeout_Sec = tmout_sec;
    pack->UserSendCompleteFunc = std::move(done);
    return pack;
}

void Start(PackPtr pack)
{
    try {
        RealWrite(std::move(pack), false);
    } catch (...) {
        NetCore::WriteLog("* ERROR: QelSocketWriter: a write failed after it was handed on");
    }
}

}  // namespace

int64_t QelSocketWriter::TlsBytesHeld() noexcept { return g_tlsBytesHeld.load(std::memory_order_relaxed); }

void QelSocketWriter::CloseFileHandle(int fd) noexcept
{
    if (fd > 2)
        ::close(fd);
}

void QelSocketWriter::WriteNonblock(const std::shared_ptr<QelSocket>& sck, std::span<const uint8_t> part1,
                                    std::span<const uint8_t> part2, QelSocket::SendDone&& done, uint32_t tmout_sec)
{
    if (!sck->IsConnected()) {
        done(false);
        return;
    }
    if (part1.empty() && part2.empty()) {
        done(true);
        return;
    }
    auto start = [sck, part1, part2, tmout_sec](QelSocket::SendDone&& done) {
        PackPtr pack = NewPack(sck, std::move(done), tmout_sec);
        pack->BytesA = part1;
        pack->BytesB = part2;
        Start(std::move(pack));
    };
    if (!sck->TryTakeWriteFlag() && WaitForWriteFlagOffLoop(sck, std::move(done), std::move(start)))
        return;
    if (!done)
        return;
    start(std::move(done));
}

void QelSocketWriter::WriteNonblock(const std::shared_ptr<QelSocket>& sck, std::span<const uint8_t> header,
                                    QelCommon::UniqueFd file, int64_t fileoffset, int64_t filesize,
                                    QelSocket::SendDone&& done, uint32_t tmout_sec)
{
    WriteNonblock(sck, header, std::make_shared<const QelCommon::UniqueFd>(std::move(file)), fileoffset, filesize,
                  std::move(done), tmout_sec);
}

void QelSocketWriter::WriteNonblock(const std::shared_ptr<QelSocket>& sck, std::span<const uint8_t> header,
                                    std::shared_ptr<const QelCommon::UniqueFd> file, int64_t fileoffset,
                                    int64_t filesize, QelSocket::SendDone&& done, uint32_t tmout_sec)
{
    if (!sck->IsConnected()) {
        file.reset();
        done(false);
        return;
    }
    auto start = [sck, header, file = std::move(file), fileoffset, filesize,
                  tmout_sec](QelSocket::SendDone&& done) mutable {
        PackPtr pack = NewPack(sck, std::move(done), tmout_sec);
        pack->BytesA = header;
        pack->FileHandle = std::move(file);
        pack->FileOffset = fileoffset < 0 ? 0 : fileoffset;
        pack->FileLen = filesize < 0 ? 0 : filesize;
        pack->IsSendFile = true;
        Start(std::move(pack));
    };
    if (!sck->TryTakeWriteFlag() && WaitForWriteFlagOffLoop(sck, std::move(done), std::move(start)))
        return;
    if (!done)
        return;
    start(std::move(done));
}

}  // namespace QelNetEngine::Sockets
