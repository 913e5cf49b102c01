// The asynchronous receive of QelSocket. A receive is tried at once; when
// nothing is there a one-shot engine read wait is registered, and the read
// finishes when the engine reports the descriptor readable, timed out or
// broken. TLS connections decrypt through their SslUnit.
//
// Where the completion runs:
//   - refused at once (not connected, a read in flight): inline, on the
//     caller's thread, with -1; the connection is not marked;
//   - result found at once (data, error, TLS plaintext already held): on the
//     general thread pool, never inside ReadNonblock;
//   - result after an engine event: on the network work-thread pool.
// A result of -1 marks the connection disconnected; 0 (time-out, cancelled
// wait) leaves it connected.
#pragma once

#include "net/QelSocket.h"

#include <cstdint>
#include <memory>
#include <span>

namespace QelNetEngine::Sockets {

class QelSocketReader {
public:
    // Reads at most buffer.size() bytes into buffer, which the caller keeps
    // alive until the completion. timeout_sec below 2 means 30. When this
    // throws (out of memory), `done` was not taken and has not run.
    static void ReadNonblock(const std::shared_ptr<QelSocket>& sck, std::span<uint8_t> buffer,
                             QelSocket::RecvDone&& done, uint32_t timeout_sec);
};

}  // namespace QelNetEngine::Sockets
