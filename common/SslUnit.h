// One TLS session of one connection after its hand-shake, over two memory
// BIOs: received network bytes go into the read BIO, bytes to send come out
// of the write BIO. The socket is never given to OpenSSL. Every call takes
// the unit's lock, so a connection's reader and writer may use one unit
// from two threads. Failures are reported as an error flag, never raised.
#pragma once

#include "common/SslPtr.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace QelCommon {

class SslUnit {
public:
    // One call encrypts at most this much plaintext ...
    static constexpr std::size_t MaxPlainPerWrite = 16384;
    // ... and hands out at most this many TLS bytes.
    static constexpr std::size_t MaxNetPerDrain = 18432;

    struct ReadResult {
        std::size_t Count = 0;  // bytes placed in the output buffer
        bool Error = false;     // the session cannot go on
        bool PeerClosed = false;  // the error is the peer's close_notify
    };
    struct WriteResult {
        std::size_t Count = 0;     // TLS bytes placed in the output buffer
        bool Error = false;
        std::size_t NotTaken = 0;  // input bytes not encrypted by this call
    };
    // Owning forms; an empty Data means none.
    struct Bytes {
        std::vector<std::uint8_t> Data;
        bool Error = false;
    };
    struct NetBytes {
        std::vector<std::uint8_t> Data;
        bool Error = false;
        std::size_t NotTaken = 0;
    };

    // Takes the session; rbio and wbio are the memory BIOs attached to it
    // (owned through it).
    SslUnit(int sckfd, SslPtr ssl, BIO* rbio, BIO* wbio);
    ~SslUnit();
    SslUnit(const SslUnit&) = delete;
    SslUnit& operator=(const SslUnit&) = delete;

    // Feeds received network bytes (may be empty) and decrypts into output
    // (its size is the most plaintext returned). Plaintext that does not fit
    // stays in the session and comes out with the next call, new input or
    // not.
    ReadResult NetDataToLocalData(std::span<const std::uint8_t> input, std::span<std::uint8_t> output);
    // Plaintext from what the session already holds; an empty output gives
    // nothing, without error, even after release.
    ReadResult TryReadAtLocalData(std::span<std::uint8_t> output);
    // Encrypts up to MaxPlainPerWrite bytes of input and drains the write
    // BIO into output (at most MaxNetPerDrain bytes of it are used).
    WriteResult LocalDataToNetData(std::span<const std::uint8_t> input, std::span<std::uint8_t> output);
    // TLS bytes already waiting in the write BIO.
    ReadResult TryReadAtNetData(std::span<std::uint8_t> output);

    Bytes NetDataToLocalData(std::span<const std::uint8_t> input, int max_return);
    Bytes TryReadAtLocalData(int max_ready);
    NetBytes LocalDataToNetData(std::span<const std::uint8_t> input);
    Bytes TryReadAtNetData();

    // The orderly end of the session: one SSL_shutdown, which never waits
    // for the peer's own close_notify, and the TLS bytes to send for it
    // (anything the session still had to send, then the close_notify).
    // Nothing when the session is released, its hand-shake unfinished, or
    // it failed (an error alert went out or came in): no close_notify
    // follows an error.
    Bytes CloseNotify();

    bool IsInvalid() const;
    // Frees the session and both BIOs, once. Always true.
    bool ReleaseHandle();
    int SocketFd() const;

private:
    ReadResult DecryptLocked(std::span<const std::uint8_t> input, std::span<std::uint8_t> output);
    WriteResult EncryptLocked(std::span<const std::uint8_t> input, std::span<std::uint8_t> output);

    int _socket_fd;
    BIO* _IN_BIO;
    BIO* _OUT_BIO;
    SslPtr _ssl;
    bool _failed = false;  // a call ended in SSL_ERROR_SSL or SSL_ERROR_SYSCALL
    mutable std::mutex _rwlock;
};

}  // namespace QelCommon
