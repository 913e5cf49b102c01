// Deferred close of connection descriptors: the caller's thread cancels
// the descriptor's engine waits and half-closes it; the close itself runs
// on closer threads, or at once on an event loop. No linger is ever set,
// so no close blocks: the kernel
// still sends what is queued, then the end of stream. A connection whose
// peer may still be sending is ended with LingeringClose instead.
#pragma once

namespace QelNetEngine::Sockets {

class SocketCloseHelper {
public:
    // sckfd < 3 is left alone. isclosed: the connection is already known
    // to be down, so no half-close. isunix is not used.
    static void Add(int sckfd, bool isclosed, bool isunix);
    // shutdown(SHUT_WR), EINTR retried; true on success.
    static bool TrySocketShutdown(int fd) noexcept;
    // The close of a TCP connection whose exchange is over both ways: no
    // half-close, a zero linger, so the close resets the connection and
    // leaves no TIME_WAIT on this side. Such a close never waits, so it
    // runs here rather than on a closer. Bytes still in the send queue are
    // dropped: the caller closes so only when they are not needed or must
    // not look delivered (a cut answer ends in a reset, never a FIN).
    static void AddAbortive(int sckfd);
    // Bytes queued on the socket and not yet acknowledged; -1 on failure.
    static int UnsentBytes(int fd) noexcept;

    static int MaxClosers(int processors) noexcept;
    static int CloserCount() noexcept;
    static int BagSize() noexcept;
};

}  // namespace QelNetEngine::Sockets
