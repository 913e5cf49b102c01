/*
 * Moves bytes between the caller's buffers and a TLS session through two memory BIOs. The span
 * methods take the lock and leave the work to DecryptLocked and EncryptLocked; the owning forms
 * call the span methods and take no lock themselves, because the mutex is not recursive. Reading
 * can also make the session produce bytes to send, such as an alert, which wait in the write BIO
 * until a drain fetches them. A failed session sets _failed, which CloseNotify checks.
 */
#include "common/SslUnit.h"

#include "common/LibSslApis.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

namespace QelCommon {

namespace Api = LibSslApis;

namespace {
// The OpenSSL calls take int lengths, so sizes are held to this before each cast.
constexpr std::size_t kMaxIo = static_cast<std::size_t>(std::numeric_limits<int>::max());
}

SslUnit::SslUnit(int sckfd, SslPtr ssl, BIO* rbio, BIO* wbio)
    : _socket_fd(sckfd), _IN_BIO(rbio), _OUT_BIO(wbio), _ssl(std::move(ssl))
{
}

SslUnit::~SslUnit()
{
    ReleaseHandle();
}

bool SslUnit::IsInvalid() const
{
    std::lock_guard lock(_rwlock);
    return !_ssl;
}

// The BIOs die with the session, so their pointers are cleared with it. The descriptor is only
// forgotten, not closed; closing it is left to its owner. A second call, such as the destructor's,
// finds no session and changes nothing.
bool SslUnit::ReleaseHandle()
{
    std::lock_guard lock(_rwlock);
    if (_ssl) {
        _ssl.reset();
        _IN_BIO = nullptr;
        _OUT_BIO = nullptr;
        _socket_fd = 0;
    }
    return true;
}

int SslUnit::SocketFd() const
{
    std::lock_guard lock(_rwlock);
    return _socket_fd;
}

SslUnit::ReadResult SslUnit::NetDataToLocalData(std::span<const std::uint8_t> input,
                                                std::span<std::uint8_t> output)
{
    std::lock_guard lock(_rwlock);
    return DecryptLocked(input, output);
}

SslUnit::ReadResult SslUnit::TryReadAtLocalData(std::span<std::uint8_t> output)
{
    if (output.empty())
        return {};
    std::lock_guard lock(_rwlock);
    return DecryptLocked({}, output);
}

SslUnit::WriteResult SslUnit::LocalDataToNetData(std::span<const std::uint8_t> input,
                                                 std::span<std::uint8_t> output)
{
    std::lock_guard lock(_rwlock);
    return EncryptLocked(input, output);
}

SslUnit::ReadResult SslUnit::TryReadAtNetData(std::span<std::uint8_t> output)
{
    std::lock_guard lock(_rwlock);
    // With no input EncryptLocked skips SSL_write and only drains the write BIO.
    WriteResult r = EncryptLocked({}, output);
    return {r.Count, r.Error};
}

SslUnit::ReadResult SslUnit::DecryptLocked(std::span<const std::uint8_t> input,
                                           std::span<std::uint8_t> output)
{
    if (!_ssl)
        return {0, true};
    SSL* ssl = _ssl.get();
    if (!input.empty()) {
        if (input.size() > kMaxIo)
            return {0, true};
        Api::BIO_clear_retry_flags(_IN_BIO);
        int written = Api::BIO_write(_IN_BIO, input.data(), static_cast<int>(input.size()));
        // A short write would leave a gap in the TLS stream, so it counts as an error.
        if (written != static_cast<int>(input.size()))
            return {0, true};
        while (Api::BIO_flush(_IN_BIO) <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!Api::BIO_should_retry(_IN_BIO))
                break;
        }
    }

    std::size_t count = 0;
    // Plaintext may wait in the read BIO (whole records) or inside the
    // session (the rest of a record larger than the last output buffer).
    while (count < output.size() && (Api::BIO_pending(_IN_BIO) > 0 || Api::SSL_pending(ssl) > 0)) {
        long before = Api::BIO_pending(_IN_BIO);
        Api::BIO_clear_retry_flags(_IN_BIO);
        // SSL_get_error also looks at this thread's error queue; a stale entry there could make a
        // harmless result look like a fatal one.
        ERR_clear_error();
        std::size_t room = std::min<std::size_t>(output.size() - count, kMaxIo);
        int n = Api::SSL_read(ssl, output.data() + count, static_cast<int>(room));
        if (n > 0) {
            count += static_cast<std::size_t>(n);
            continue;
        }
        switch (Api::SSL_get_error(ssl, n)) {
        case SSL_ERROR_WANT_READ:
            // Only a partial record left: go on while the session still
            // takes bytes from the read BIO, else wait for more input.
            if (Api::BIO_pending(_IN_BIO) < before)
                continue;
            return {count, false};
        case SSL_ERROR_ZERO_RETURN:
            // _failed stays false, so CloseNotify can still answer the peer. Here and below count
            // may be above 0 together with the error: the caller should use that plaintext before
            // it ends the connection.
            return {count, true, true};
        case SSL_ERROR_SSL:
        case SSL_ERROR_SYSCALL:
            ERR_clear_error();
            _failed = true;
            return {count, true};
        default:
            return {count, false};
        }
    }
    return {count, false};
}

SslUnit::WriteResult SslUnit::EncryptLocked(std::span<const std::uint8_t> input,
                                            std::span<std::uint8_t> output)
{
    std::size_t left = input.size();
    if (!_ssl)
        return {0, true, left};
    SSL* ssl = _ssl.get();
    if (!input.empty()) {
        ERR_clear_error();
        // An input of 40000 bytes has 16384 encrypted here and 23616 reported as not taken; the
        // caller passes that tail again.
        int chunk = static_cast<int>(std::min(left, MaxPlainPerWrite));
        int n = Api::SSL_write(ssl, input.data(), chunk);
        if (n > 0) {
            left -= static_cast<std::size_t>(n);
        } else {
            int error = Api::SSL_get_error(ssl, n);
            if (error == SSL_ERROR_SSL || error == SSL_ERROR_SYSCALL || n == 0) {
                ERR_clear_error();
                _failed = _failed || error == SSL_ERROR_SSL || error == SSL_ERROR_SYSCALL;
                return {0, true, left};
            }
            // Nothing taken; whatever the session wrote meanwhile still
            // goes out below.
        }
    }

    // TLS bytes beyond the cap stay in the write BIO for the next call. A record is larger than
    // its plaintext, hence a drain limit 2048 bytes above MaxPlainPerWrite.
    std::size_t cap = std::min(output.size(), MaxNetPerDrain);
    std::size_t count = 0;
    while (count < cap && Api::BIO_pending(_OUT_BIO) > 0) {
        int n = Api::BIO_read(_OUT_BIO, output.data() + count, static_cast<int>(cap - count));
        if (n <= 0)
            break;
        count += static_cast<std::size_t>(n);
    }
    return {count, false, left};
}

SslUnit::Bytes SslUnit::CloseNotify()
{
    std::lock_guard lock(_rwlock);
    // SSL_shutdown must not be called after a fatal error, and it fails while a hand-shake is
    // under way.
    if (!_ssl || _failed || !Api::SSL_is_init_finished(_ssl.get()))
        return {};
    ERR_clear_error();
    // 0: ours is out, the peer's not seen; 1: both. Over a memory BIO it
    // never waits.
    if (Api::SSL_shutdown(_ssl.get()) < 0) {
        ERR_clear_error();
        return {};
    }
    // No MaxNetPerDrain here: the BIO is emptied, so earlier records leave ahead of the
    // close_notify in their right order.
    Bytes out;
    std::uint8_t chunk[1024];
    while (Api::BIO_pending(_OUT_BIO) > 0) {
        const int n = Api::BIO_read(_OUT_BIO, chunk, sizeof chunk);
        if (n <= 0)
            break;
        out.Data.insert(out.Data.end(), chunk, chunk + n);
    }
    return out;
}

SslUnit::Bytes SslUnit::NetDataToLocalData(std::span<const std::uint8_t> input, int max_return)
{
    Bytes out;
    // A limit of 0 or less gives an empty buffer: the input is still fed to the read BIO, but
    // nothing is decrypted until a later call. This form does not pass PeerClosed on.
    out.Data.resize(max_return > 0 ? static_cast<std::size_t>(max_return) : 0);
    ReadResult r = NetDataToLocalData(input, std::span<std::uint8_t>(out.Data));
    out.Data.resize(r.Count);
    out.Error = r.Error;
    return out;
}

SslUnit::Bytes SslUnit::TryReadAtLocalData(int max_ready)
{
    if (max_ready < 1)
        return {};
    return NetDataToLocalData({}, max_ready);
}

SslUnit::NetBytes SslUnit::LocalDataToNetData(std::span<const std::uint8_t> input)
{
    NetBytes out;
    // Sized for the largest drain, then cut to the bytes really produced.
    out.Data.resize(MaxNetPerDrain);
    WriteResult r = LocalDataToNetData(input, std::span<std::uint8_t>(out.Data));
    out.Data.resize(r.Count);
    out.Error = r.Error;
    out.NotTaken = r.NotTaken;
    return out;
}

SslUnit::Bytes SslUnit::TryReadAtNetData()
{
    NetBytes r = LocalDataToNetData({});
    return {std::move(r.Data), r.Error};
}

}  // namespace QelCommon
