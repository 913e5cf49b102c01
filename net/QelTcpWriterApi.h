// The network engine's side of the native asynchronous TCP writers.
//
// The buffers handed to a write are not copied (except by the small-write
// short cut): they must stay valid until the write's completion has run,
// so the completion should keep their owner alive.
#pragma once

#include "common/Completion.h"
#include "engine/qelepoll.h"

#include <cstdint>
#include <optional>
#include <span>

namespace QelNetEngine {

class QelTcpWriterApi {
public:
    using Qel_TcpWrite_Complete_Callback = ::Qel_TcpWrite_Complete_Callback;
    // true when every byte was sent.
    using WriteDone = QelCommon::Completion<void(bool)>;

    // Writes below this many bytes in all are sent on the caller's thread.
    static constexpr size_t kSmallWrite = 32768;

    // ---- the engine's writers, through the installed table ----
    static void Qel_Tcp_WriteByteAsync(int fd, const void* buf1, size_t len1, const void* buf2, size_t len2,
                                       void* udata, Qel_TcpWrite_Complete_Callback cb, int timeout_sec) noexcept;
    static void Qel_Tcp_WriteFileAsync(int fd, const void* head, size_t head_len, int file_fd, off_t offset,
                                       size_t count, void* udata, Qel_TcpWrite_Complete_Callback cb,
                                       int timeout_sec) noexcept;

    // ---- task forms: the result comes back at once (nothing to send, or a
    // small write sent on this thread) and `done` is then dropped unrun;
    // or nullopt comes back and `done` runs once on an engine worker. ----

    // timeout in seconds; below 3 means 30.
    static std::optional<bool> TcpWriteAsync(int sck, std::span<const uint8_t> part1, std::span<const uint8_t> part2,
                                             int timeout, WriteDone done);
    static std::optional<bool> TcpWriteAsync(int sck, std::span<const uint8_t> part, int timeout, WriteDone done)
    {
        return TcpWriteAsync(sck, part, {}, timeout, std::move(done));
    }
    // The header, then fcount bytes of filefd from foffset. tmout goes to
    // the engine unchanged (0 or less means 30 s there). filefd stays open.
    static std::optional<bool> Tcp_SendFile(int socket, std::span<const uint8_t> header, int filefd, int64_t foffset,
                                            int64_t fcount, int tmout, WriteDone done);

    // ---- the inline mode's sends that never wait: true when everything
    // went out, false on failure, nullopt when the socket is full; the
    // parts (and the file range) then name what is left. ----
    static std::optional<bool> SendWhatGoesNow(int sck, std::span<const uint8_t>& part1,
                                               std::span<const uint8_t>& part2) noexcept;
    static std::optional<bool> SendFileWhatGoesNow(int sck, std::span<const uint8_t>& header, int filefd,
                                                   int64_t& offset, int64_t& left) noexcept;

    // ---- callback form: `callback` always runs exactly once: at once on
    // this thread when there is nothing to send, else on an engine worker.
    // No small-write short cut. ----
    static void TcpWriteAsync(int sck, std::span<const uint8_t> part1, std::span<const uint8_t> part2,
                              WriteDone callback, int timeout);
};

}  // namespace QelNetEngine
