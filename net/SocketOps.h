// The few socket routines the network engine needs from the common socket
// layer, kept private here until that layer is available. Every C call
// goes through the Libc bindings, so the thread's last error is saved.
#pragma once

#include <cstdint>
#include <span>

namespace QelNetEngine::SocketOps {

// Clears (block) or sets O_NONBLOCK. 0, or -1 with the last error.
int SetBlock(int fd, bool block) noexcept;
// Same, repeated while it fails with EINTR (sched_yield in between).
int SetBlockRetry(int fd, bool block) noexcept;
// TCP_DEFER_ACCEPT in force, or -1.
int GetTcpDeferAcceptValue(int fd) noexcept;
// Raises TCP_DEFER_ACCEPT to sec; the value in force afterwards, or -1.
int SetTcpDeferAcceptValue(int fd, int sec) noexcept;
// SO_LINGER; 0, or -1.
int SetLinger(int fd, bool enabled, int seconds) noexcept;
// poll for writability: 1 ready, 0 time-out, -1 error.
int WaitForWrite(int fd, int timeoutMsec) noexcept;
// Sends every byte of a non-blocking socket, waiting up to timeoutMsec
// for each stretch in which the socket takes nothing. True when all went.
bool SendBytes_Block(int fd, std::span<const uint8_t> bytes, int timeoutMsec) noexcept;

}  // namespace QelNetEngine::SocketOps
