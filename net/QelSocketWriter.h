// The asynchronous send of QelSocket. Plain connections hand their bytes
// and file ranges to the engine's writers (a total below 32768 bytes is
// sent on the calling thread). TLS connections encrypt 16384 bytes at a
// time and send the chunks one after another; files are read 65536 bytes
// at a time.
//
// The completion gets true when every byte was sent. Where it runs:
//   - refused at once (not connected, nothing to send, the write flag not
//     obtained within 250 x 5 ms): inline, on the caller's thread;
//   - plain write finished: general thread pool;
//   - TLS write whose chunks all went out at once: inline, on the thread
//     that called WriteNonblock;
//   - TLS write after a chunk that finished later: general thread pool;
//   - TLS failure or end found before any chunk was sent: work-thread pool.
// The write flag is released before the completion runs, so it may start
// the next write. The caller keeps the bytes alive and unchanged until the
// completion has run.
#pragma once

#include "common/UniqueFd.h"
#include "net/QelSocket.h"

#include <cstdint>
#include <memory>
#include <span>

namespace QelNetEngine::Sockets {

class QelSocketWriter {
public:
    static constexpr int kWriteFlagAttempts = 250;
    static constexpr int kWriteFlagSleepMsec = 5;
    // A TLS file send reads this much of the file at a time.
    static constexpr int64_t kFileBlock = 65536;

    // part1 then part2. tmout_sec below 3 means 30. When this throws (out
    // of memory), `done` was not taken and has not run.
    static void WriteNonblock(const std::shared_ptr<QelSocket>& sck, std::span<const uint8_t> part1,
                              std::span<const uint8_t> part2, QelSocket::SendDone&& done, uint32_t tmout_sec);
    // The header, then filesize bytes of file from fileoffset. The file
    // belongs to the write and is closed when it ends; a file that ends
    // before the range does gives false.
    static void WriteNonblock(const std::shared_ptr<QelSocket>& sck, std::span<const uint8_t> header,
                              QelCommon::UniqueFd file, int64_t fileoffset, int64_t filesize,
                              QelSocket::SendDone&& done, uint32_t tmout_sec);

    // The same with a file shared with its owner: the write keeps it open
    // until it ends and closes it only when it holds the last reference.
    static void WriteNonblock(const std::shared_ptr<QelSocket>& sck, std::span<const uint8_t> header,
                              std::shared_ptr<const QelCommon::UniqueFd> file, int64_t fileoffset,
                              int64_t filesize, QelSocket::SendDone&& done, uint32_t tmout_sec);

    // Bytes held now by the TLS sends' chunks and file blocks: only sends
    // in flight hold any, and each gives back what it held as it ends.
    static int64_t TlsBytesHeld() noexcept;

    // Closes a file descriptor above 2, once (never retried on EINTR).
    static void CloseFileHandle(int fd) noexcept;
};

}  // namespace QelNetEngine::Sockets
