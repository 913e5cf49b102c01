// Helpers of the QelSocket tests: byte patterns, blocking reads with a
// deadline, an echo state machine over a QelSocket and a temporary file.
#pragma once

#include "NetTestSupport.h"

#include "net/QelSocket.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace NetTest {

using QelNetEngine::Sockets::QelSocket;

inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 7)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 9));
    return v;
}

// Reads from a blocking socket until n bytes, end of stream or 10 s.
inline std::vector<uint8_t> ReadUpTo(int fd, size_t n)
{
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> out(n);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = recv(fd, out.data() + got, n - got, 0);
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
}

// True when the peer ends the stream within 10 s (nothing more arrives).
inline bool SeesEndOfStream(int fd)
{
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    return recv(fd, &c, 1, 0) == 0;
}

inline std::shared_ptr<QelSocket> Wrap(UniqueFd fd, std::unique_ptr<QelCommon::SslUnit> ssl = nullptr)
{
    return QelSocket::CreateSocket(fd.Release(), std::move(ssl), {}, {});
}

// Reads and sends back what it read until a read gives 0 or less; then it
// records that result and closes the connection.
class Echo : public std::enable_shared_from_this<Echo> {
public:
    explicit Echo(std::shared_ptr<QelSocket> sock) : sock_(std::move(sock)), buffer_(65536) {}

    void Start() { Read(); }
    Recorder<int>& Ends() { return ends_; }

private:
    void Read()
    {
        sock_->RecvAsync(buffer_, 10, [self = shared_from_this()](int n) { self->OnRead(n); });
    }
    void OnRead(int n)
    {
        if (n <= 0) {
            ends_.Add(n);
            sock_->Close();
            return;
        }
        sock_->SendAsync(std::span<const uint8_t>(buffer_.data(), static_cast<size_t>(n)), 10,
                         [self = shared_from_this()](bool ok) {
                             if (ok) {
                                 self->Read();
                                 return;
                             }
                             self->ends_.Add(-100);
                             self->sock_->Close();
                         });
    }

    std::shared_ptr<QelSocket> sock_;
    std::vector<uint8_t> buffer_;
    Recorder<int> ends_;
};

class TempFile {
public:
    explicit TempFile(const std::vector<uint8_t>& bytes)
    {
        path_ = (std::filesystem::temp_directory_path() /
                 ("qelsock." + std::to_string(::getpid()) + "." + std::to_string(counter_++)))
                    .string();
        std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
    }
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string& Path() const { return path_; }
    UniqueFd Open() const { return UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)); }

private:
    static inline std::atomic<int> counter_{0};
    std::string path_;
};

}  // namespace NetTest
