/*
 * Runs the socket calls against real kernel sockets on the local machine: loopback TCP pairs, Unix
 * sockets in a temporary directory and abstract names. What a call did is mostly read back by
 * other means, such as fcntl, poll, recv or the address helper. The tests also pin down how
 * failures are told apart, by return value, by the Errno argument or by exact exception text.
 * Descriptors and directories belong to scope objects, so a test that ends early still cleans up.
 */
#include "common/Libc.h"
#include "common/QelNetAddress.h"
#include "common/UnixSocketApis.h"

#include "LoopbackPeers.h"

#include <exception>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <vector>

using namespace QelCommon;
using namespace LoopbackPeers;
namespace fs = std::filesystem;

namespace {

using Api = UnixSocketApis;

// The process id separates parallel runs and the counter separates calls within one run. Abstract
// names have no file behind them and are shared across the network namespace, so a fixed name
// could collide.
std::string UniqueName(const std::string& what)
{
    static std::atomic<int> n{0};
    return "@qel-test-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

struct TempDir {
    fs::path path;
    TempDir()
    {
        // mkdtemp writes the final name over the six X characters, so it needs a writable string
        // and not the temporary path itself.
        std::string t = (fs::temp_directory_path() / "qelsockXXXXXX").string();
        if (!::mkdtemp(t.data()))
            throw std::runtime_error("mkdtemp");
        path = t;
    }
    ~TempDir() { fs::remove_all(path); }
};

// Returns a marker text when nothing is thrown, so a missing exception fails the comparison with a
// readable message.
std::string ThrownMessage(auto&& call)
{
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

// True also on a hang-up or socket error, which poll reports unasked, so it says that recv has
// something to tell, not that data is there.
bool PollIn(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

// Reads until end of stream or 10 s.
std::vector<uint8_t> ReadAll(int fd)
{
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        // Waits in slices of 200 ms so that the deadline above is looked at again even when the
        // peer stays silent.
        if (!PollIn(fd, 200))
            continue;
        const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // Zero is the end of the stream and a negative value an error such as a reset; both end
        // the read and keep what has arrived.
        if (r <= 0)
            break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

std::vector<uint8_t> Pattern(std::size_t n)
{
    std::vector<uint8_t> v(n);
    // The i / 251 part breaks the 256-byte period of i * 7, so data taken from a wrong offset does
    // not match by accident.
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
    return v;
}

bool CloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

}  // namespace

TEST(UnixSocketApis, UnixAddresses)
{
    const auto log = Api::CreateSockaddr_un("@qellog_socket");
    // Two bytes of family, a zero byte in place of the '@' and 13 characters of name make 16. An
    // abstract address is no longer than its name, because trailing zeros would count as part of
    // it.
    ASSERT_EQ(log.size(), 16u);
    EXPECT_EQ(log[0], AF_UNIX);
    EXPECT_EQ(log[1], 0);
    EXPECT_EQ(log[2], 0);
    EXPECT_EQ(std::string(log.begin() + 3, log.end()), "qellog_socket");
    EXPECT_EQ(Api::SizeOf_sockaddr_un(), 110);

    // 106 characters is the longest name accepted. A path gets the full 110-byte structure: it
    // fills bytes 2 to 107 and zeros follow. An abstract name of the same length stops at 2 + 106
    // = 108 bytes, and one more character is refused.
    const auto path106 = Api::CreateSockaddr_un("/" + std::string(105, 'p'));
    ASSERT_EQ(path106.size(), 110u);
    EXPECT_EQ(path106[2], '/');
    EXPECT_EQ(path106[108], 0);
    EXPECT_EQ(Api::CreateSockaddr_un("@" + std::string(105, 'a')).size(), 108u);
    EXPECT_EQ(ThrownMessage([] { Api::CreateSockaddr_un("/" + std::string(106, 'p')); }),
              "Unix Domain Socket Path Too Long.");
    EXPECT_THROW(Api::CreateSockaddr_un(""), std::out_of_range);
}

TEST(UnixSocketApis, IpAddressesAndLookup)
{
    const auto a = Api::CreateSockaddr_In(0x0100007Fu, 8080);
    // The address is passed in network order, so 0x0100007F lies in memory as 127, 0, 0, 1 on a
    // little-endian machine. The port is passed in host order and converted: 8080 is 0x1F90,
    // stored as 0x1F, 0x90.
    const std::vector<uint8_t> want{AF_INET, 0, 0x1F, 0x90, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(a, want);
    Api::sockaddr_in sa(0x0100007Fu, 8080);
    EXPECT_EQ(sa.Port(), 8080);
    EXPECT_EQ(sa.IpAddress(), 0x0100007Fu);
    // The expected values are swapped, which holds on little-endian machines only.
    EXPECT_EQ(Api::htons_(0x1234), 0x3412);
    EXPECT_EQ(Api::ntohl_(0x01020304u), 0x04030201u);

    EXPECT_EQ(Api::GetIpAddrByName("127.0.0.1").Address, "127.0.0.1");
    // The lookup must choose the IPv4 address even where the name also has an IPv6 one.
    EXPECT_EQ(Api::GetIpAddrByName("localhost").Address, "127.0.0.1");
    EXPECT_EQ(Api::GetIpAddrByName("localhost").Family, AF_INET);
    EXPECT_TRUE(Api::GetIpAddrByName("").IsEmpty());
    EXPECT_TRUE(Api::GetIpAddrByName("::1").IsEmpty());  // IPv4 only
    EXPECT_EQ(Api::CreateSockaddr_In(std::string("localhost"), 80), Api::CreateSockaddr_In(0x0100007Fu, 80));

    auto [v4, f4] = Api::CreateSocketAddr("127.0.0.1", 80);
    EXPECT_EQ(f4, AF_INET);
    ASSERT_EQ(v4.size(), 16u);
    EXPECT_EQ(v4[2], 0);
    EXPECT_EQ(v4[3], 80);
    auto [v6, f6] = Api::CreateSocketAddr("::1", 443);
    EXPECT_EQ(f6, AF_INET6);
    ASSERT_EQ(v6.size(), 28u);
    // 443 is 0x01BB, high byte first. The 28 bytes are the size of an IPv6 socket address, against
    // 16 for IPv4.
    EXPECT_EQ(v6[2], 1);
    EXPECT_EQ(v6[3], 0xBB);
    auto [none, fn] = Api::CreateSocketAddr("", 80);
    EXPECT_TRUE(none.empty());
    // Without an address there is no family either: the caller gets empty bytes and -1.
    EXPECT_EQ(fn, -1);
}

TEST(UnixSocketApis, TcpConnect)
{
    UniqueFd l = Listen("127.0.0.1");
    const uint16_t port = LocalPort(l.Get());

    UniqueFd c(Api::TcpConnect_Nonblock("127.0.0.1", port, 3000));
    // A good descriptor lies above the standard ones. That leaves 0 free to mean a time-out and -1
    // a failure, as the tests below show.
    ASSERT_GT(c.Get(), 2);
    EXPECT_FALSE(Api::GetBlock(c.Get()));
    EXPECT_TRUE(CloseOnExec(c.Get()));
    UniqueFd s = Accept(l.Get());
    EXPECT_EQ(QelNetAddressHelper::GetRemotePort(c.Get()), port);

    // Source binding: a free local address works; one that cannot be bound
    // (the listener's own port) fails the connect instead of being ignored.
    UniqueFd bound(Api::TcpConnect_Nonblock("127.0.0.1", port, 3000, "127.0.0.1", 0));
    ASSERT_GT(bound.Get(), 2);
    QelNetAddress local;
    int err = 0;
    // Reads the source address back from the kernel, which shows that the requested binding took
    // effect.
    ASSERT_TRUE(QelNetAddressHelper::TryGetLocalNetAddress(bound.Get(), local, err));
    EXPECT_EQ(local.Address, "127.0.0.1");
    EXPECT_EQ(Api::TcpConnect_Nonblock("127.0.0.1", port, 3000, "127.0.0.1", port), -1);
    EXPECT_EQ(Api::TcpConnect_Nonblock("127.0.0.1", port, 3000, "no-address", 0), -1);

    // IPv6 through the lookup.
    UniqueFd l6 = Listen("::1", true);
    UniqueFd c6(Api::TcpConnect_Nonblock("::1", LocalPort(l6.Get()), 3000));
    EXPECT_GT(c6.Get(), 2);

    // A closed port is refused.
    uint16_t closedPort;
    {
        // Listening once and closing at the end of the block yields a port number that was just
        // valid and now has no listener.
        UniqueFd gone = Listen("127.0.0.1");
        closedPort = LocalPort(gone.Get());
    }
    EXPECT_EQ(Api::TcpConnect_Nonblock("127.0.0.1", closedPort, 3000), -1);
    EXPECT_EQ(Api::TcpConnect_Nonblock("", port, 3000), -1);
}

TEST(UnixSocketApis, TcpConnectTimesOut)
{
    // A listener whose queue is full drops further connection requests, so
    // a connect to it stays in progress until the time-out.
    UniqueFd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(l.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(l.Get(), 0), 0);
    const uint16_t port = LocalPort(l.Get());
    // Keeps the connected sockets open, so that they go on filling the listener's queue.
    std::vector<UniqueFd> queued;
    int last = -1;
    for (int i = 0; i < 20; ++i) {
        last = Api::TcpConnect_Nonblock("127.0.0.1", port, 300);
        // Stops at the first connect that does not succeed. It must be a time-out, 0, and not a
        // refusal, -1. The 20 rounds are only an upper bound, and 300 ms each keeps the test
        // short.
        if (last <= 0)
            break;
        queued.emplace_back(last);
    }
    EXPECT_EQ(last, 0);
}

TEST(UnixSocketApis, SlowReader)
{
    TcpPair p = MakeTcpPair();
    // Starts with a real error so that the check below proves the call clears it. A result of -1
    // with errno 0 means "nothing yet", unlike a closed peer.
    Errno e = Errno::EIO_;
    uint8_t small[16];
    // Nothing to read yet.
    EXPECT_EQ(Api::RecvBytes_NoBlock(p.server.Get(), small, 0, sizeof small, e), -1);
    EXPECT_EQ(static_cast<int>(e), 0);
    EXPECT_EQ(Api::WaitForRead(p.server.Get(), 0), 0);

    // Small buffers on both sides make sure that 8 MiB can't fit, so the first send has to stop
    // part of the way.
    Api::SetSendBufferSize(p.client.Get(), 16384);
    Api::SetRecvBufferSize(p.server.Get(), 16384);
    const auto big = Pattern(8 << 20);
    const int64_t first = Api::SendBytes_NoBlock(p.client.Get(), big.data(), static_cast<int64_t>(big.size()));
    ASSERT_GT(first, 0);
    ASSERT_LT(first, static_cast<int64_t>(big.size()));
    EXPECT_EQ(Api::SendBytes_NoBlock(p.client.Get(), big, first, 1000), 0);  // full: nothing now
    EXPECT_EQ(Api::WaitForWrite(p.client.Get(), 0), 0);
    // The blocking send gives up after 100 ms because nobody reads. It may have handed some bytes
    // to the kernel before that.
    EXPECT_FALSE(Api::SendBytes_Block(p.client.Get(), big.data(), 1 << 20, 100));
    EXPECT_THROW(Api::SendBytes_NoBlock(p.client.Get(), big.data(), 0), std::invalid_argument);
    // Offset size - 1 with length 2 reaches one byte past the end, which must throw before
    // anything is sent.
    EXPECT_THROW(Api::SendBytes_NoBlock(p.client.Get(), big, static_cast<int64_t>(big.size()) - 1, 2),
                 std::invalid_argument);

    // Once somebody reads, a blocking send finishes.
    std::vector<uint8_t> got;
    // The reader needs its own thread: the sender blocks until somebody empties the buffers.
    std::thread reader([&] { got = ReadAll(p.server.Get()); });
    EXPECT_TRUE(Api::SendBytes_Block(p.client.Get(), std::span<const uint8_t>(big).first(1 << 20), 5000));
    ::shutdown(p.client.Get(), SHUT_WR);
    // Shutting down the write side gives the reader its end of stream, so the join does not have
    // to wait for the 10 s limit.
    reader.join();
    // At least, not exactly: the send that timed out may have added bytes. For the same reason
    // only the first part is compared with the pattern.
    EXPECT_GE(got.size(), static_cast<std::size_t>(first) + (1 << 20));
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + first, big.begin()));
}

TEST(UnixSocketApis, PeerClosesAndResets)
{
    // Orderly close after data: the data first, then EREMOTE.
    {
        TcpPair p = MakeTcpPair();
        ASSERT_EQ(::send(p.client.Get(), "hello", 5, 0), 5);
        p.client.Reset();
        ASSERT_TRUE(PollIn(p.server.Get(), 2000));
        EXPECT_EQ(Api::WaitForRead(p.server.Get(), 100), 1);
        uint8_t buf[100];
        Errno e = Errno::EIO_;
        // The offset applies to the buffer: the five bytes land at 10 to 14, and 90 is the room
        // left behind the offset.
        EXPECT_EQ(Api::RecvBytes_NoBlock(p.server.Get(), buf, 10, 90, e), 5);
        EXPECT_EQ(static_cast<int>(e), 0);
        EXPECT_EQ(std::memcmp(buf + 10, "hello", 5), 0);
        EXPECT_EQ(Api::RecvBytes_NoBlock(p.server.Get(), buf, 0, 100, e), -1);
        // The end of the stream gets an error value of its own, so that a caller can tell it from
        // -1 with errno 0, where waiting makes sense.
        EXPECT_EQ(e, Errno::EREMOTE_);
        EXPECT_FALSE(Api::SocketReadable(p.server.Get()));
        // 95 + 10 runs past the 100-byte buffer, so the call is refused and nothing is received.
        EXPECT_EQ(Api::RecvBytes_NoBlock(p.server.Get(), std::span<uint8_t>(buf), 95, 10, e), -1);
        EXPECT_EQ(e, Errno::EINVAL_);
        // A standard descriptor is refused as an argument, without a read being tried on it.
        EXPECT_EQ(Api::RecvBytes_NoBlock(1, buf, 0, 10, e), -1);
        EXPECT_EQ(e, Errno::EINVAL_);
    }
    // Reset (linger 0): the error, and sends fail.
    {
        TcpPair p = MakeTcpPair();
        // Lingering for zero seconds makes the close send a reset instead of an orderly end, which
        // the client sees as ECONNRESET.
        ASSERT_EQ(Api::SetLinger(p.server.Get(), true, 0), 0);
        p.server.Reset();
        ASSERT_TRUE(PollIn(p.client.Get(), 2000));
        uint8_t buf[16];
        Errno e = Errno{};
        EXPECT_EQ(Api::RecvBytes_NoBlock(p.client.Get(), buf, 0, sizeof buf, e), -1);
        EXPECT_EQ(e, Errno::ECONNRESET_);
        EXPECT_EQ(Api::SendBytes_NoBlock(p.client.Get(), buf, sizeof buf), -1);
        EXPECT_FALSE(Api::SendBytes_Block(p.client.Get(), buf, sizeof buf, 100));
        EXPECT_FALSE(Api::SocketAvailable(p.client.Get()));
    }
}

TEST(UnixSocketApis, UnixStreamSocketInTempDir)
{
    TempDir dir;
    const std::string path = (dir.path / "s.sock").string();
    const auto addr = Api::CreateSockaddr_un(path);
    UniqueFd l(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(l.Get(), reinterpret_cast<const sockaddr*>(addr.data()), addr.size()), 0);
    ASSERT_EQ(::listen(l.Get(), 4), 0);

    UniqueFd c(Api::ConnectStreamUnixSocket(addr));
    ASSERT_GT(c.Get(), 2);
    EXPECT_TRUE(CloseOnExec(c.Get()));
    UniqueFd s = Accept(l.Get());
    QelNetAddress a;
    int err = -1;
    ASSERT_TRUE(QelNetAddressHelper::TryGetRemoteNetAddress(c.Get(), a, err));
    EXPECT_EQ(a.Address, path);
    // Unix sockets have no port, and the helpers report 0 for it instead of failing.
    EXPECT_EQ(a.Port, 0);
    // The accepted end carries the listener's path as its local address, the same text that the
    // client sees as the remote one.
    ASSERT_TRUE(QelNetAddressHelper::TryGetLocalNetAddress(s.Get(), a, err));
    EXPECT_EQ(a.Address, path);
    EXPECT_EQ(QelNetAddressHelper::GetLocalPort(s.Get()), 0);

    const uint8_t msg[] = {'p', 'i', 'n', 'g'};
    EXPECT_TRUE(Api::SendBytes_Block(c.Get(), msg, 4, 1000));
    ASSERT_TRUE(PollIn(s.Get(), 2000));
    uint8_t buf[8];
    Errno e;
    EXPECT_EQ(Api::RecvBytes_NoBlock(s.Get(), buf, 0, sizeof buf, e), 4);

    const std::string missing = (dir.path / "none.sock").string();
    // The text is compared word for word, and 2 is ENOENT: there is no file at that path.
    EXPECT_EQ(ThrownMessage([&] { Api::ConnectStreamUnixSocket(Api::CreateSockaddr_un(missing)); }),
              "Can't connection unix domain socket. errno:2, Path:" + missing);
}

// With no descriptor left, a socket that cannot be made says so by its
// errno, which its caller tells apart from a peer's failure.
TEST(UnixSocketApis, NoDescriptorLeftNamesTheErrno)
{
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<UniqueFd> filler;
    // Only the soft limit is lowered, and the saved values stay untouched, so an unprivileged
    // process can raise it again.
    rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Takes every free number below the limit. 64 rounds are enough, since open fails once none is
    // left.
    for (int i = 0; i < 64; ++i) {
        UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!fd)
            break;
        filler.push_back(std::move(fd));
    }
    const auto address = Api::CreateSockaddr_un(UniqueName("nofd"));
    // The error is read only once descriptors are back: a sanitizer's
    // checks of the exception object may need one of their own.
    std::exception_ptr failure;
    try {
        UniqueFd never(Api::ConnectStreamUnixSocket(address));
    } catch (...) {
        failure = std::current_exception();
    }
    errno = 0;
    const int tcp = Api::TcpConnect_Nonblock("127.0.0.1", 9, 100);
    // errno is copied at once, because closing the fillers in the next step could overwrite it.
    const int tcpError = errno;
    filler.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    int code = 0;
    std::string message;
    // Rethrowing is how the type of a stored exception is found out. If it is not a system_error,
    // code stays 0 and the check against EMFILE fails.
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
        code = e.code().value();
        message = e.what();
    } catch (...) {
    }

    EXPECT_EQ(code, EMFILE);
    EXPECT_TRUE(Api::OutOfDescriptors(code));
    // rfind with position 0 tests for a prefix, since what() of a system_error may add the
    // system's own text at the end. The 24 is EMFILE on Linux.
    EXPECT_EQ(message.rfind("Error to create unix socket file descriptor. errno:24", 0), 0u) << message;
    EXPECT_EQ(tcp, -1);
    EXPECT_EQ(tcpError, EMFILE);
    // A refusal comes from the peer and must not be taken for a local shortage.
    EXPECT_FALSE(Api::OutOfDescriptors(ECONNREFUSED));
}

TEST(UnixSocketApis, AbstractNames)
{
    const std::string dgramName = UniqueName("dgram");
    UniqueFd d(Api::CreateAndBindLocalDgramSocket(dgramName));
    ASSERT_GT(d.Get(), 2);
    EXPECT_TRUE(CloseOnExec(d.Get()));
    QelNetAddress a;
    int err = -1;
    ASSERT_TRUE(QelNetAddressHelper::TryGetLocalNetAddress(d.Get(), a, err));
    EXPECT_EQ(a.Address, dgramName);
    // The first socket is still open and holds the name, so the second bind fails with 98,
    // EADDRINUSE. The message shows the name with its '@' again, not with the zero byte.
    EXPECT_EQ(ThrownMessage([&] { Api::CreateAndBindLocalDgramSocket(dgramName); }),
              "Can't bind unix domain socket. errno:98, Path:" + dgramName);

    const std::string streamName = UniqueName("stream");
    const auto addr = Api::CreateSockaddr_un(streamName);
    // Kept for the last check, which proves that connecting does not change the address passed in.
    const auto copy = addr;
    UniqueFd l(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(l.Get(), reinterpret_cast<const sockaddr*>(addr.data()), addr.size()), 0);
    ASSERT_EQ(::listen(l.Get(), 4), 0);
    UniqueFd c(Api::ConnectStreamUnixSocket(addr));
    ASSERT_GT(c.Get(), 2);
    UniqueFd s = Accept(l.Get());
    ASSERT_TRUE(QelNetAddressHelper::TryGetRemoteNetAddress(c.Get(), a, err));
    EXPECT_EQ(a.Address, streamName);

    const std::string missing = UniqueName("missing");
    const auto missingAddr = Api::CreateSockaddr_un(missing);
    EXPECT_EQ(ThrownMessage([&] { Api::ConnectStreamUnixSocket(missingAddr); }),
              "Can't connection unix domain socket. errno:111, Path:" + missing);
    EXPECT_EQ(missingAddr[2], 0);  // the caller's address is left as it was
    EXPECT_EQ(addr, copy);
}

TEST(UnixSocketApis, SocketPairIsInheritable)
{
    int a = -1, b = -1;
    ASSERT_TRUE(Api::SocketPair(a, b));
    // Takes over both descriptors, so they are closed even if a check fails.
    UniqueFd fa(a), fb(b);
    // Unlike the other sockets made here, the pair has no close-on-exec flag, so a program started
    // by this process can inherit an end.
    EXPECT_FALSE(CloseOnExec(a));
    EXPECT_FALSE(CloseOnExec(b));
    const uint8_t x = 42;
    EXPECT_TRUE(Api::SendBytes_Block(a, &x, 1, 100));
    EXPECT_EQ(Api::WaitForRead(b, 1000), 1);
    EXPECT_TRUE(Api::SocketReadable(b));
}

TEST(UnixSocketApis, SendFileRangesAndEndOfFile)
{
    TempDir dir;
    const auto content = Pattern(300000);
    const std::string file = (dir.path / "data.bin").string();
    {
        UniqueFd w(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_EQ(::write(w.Get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
    }
    UniqueFd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC));

    // A range through sendfile.
    {
        TcpPair p = MakeTcpPair();
        std::vector<uint8_t> got;
        // 200000 bytes may be more than the socket buffers hold, so the other end is read while
        // the file is being sent.
        std::thread reader([&] { got = ReadAll(p.server.Get()); });
        int64_t offset = 1000;
        int64_t left = 200000;
        for (int i = 0; i < 10000 && left > 0; ++i) {
            // The call moves offset forward itself, while left has to be reduced here by the
            // amount sent.
            const int64_t r = Api::SendFile(p.client.Get(), f.Get(), offset, left);
            ASSERT_GE(r, 0);
            // Zero means that the socket is full for now; waiting until it can be written again
            // keeps the loop from using up its rounds.
            if (r == 0)
                Api::WaitForWrite(p.client.Get(), 100);
            left -= r;
        }
        // 1000 + 200000: the offset stands right behind the last byte sent.
        EXPECT_EQ(offset, 201000);
        ::shutdown(p.client.Get(), SHUT_WR);
        reader.join();
        ASSERT_EQ(got.size(), 200000u);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin() + 1000));

        // At the end of the file nothing will ever come: a failure.
        int64_t end = 300000;
        // A result of 0 would make a caller wait for a writable socket and try again for ever, so
        // the end of the file is -1 with ENODATA, and the offset stays put.
        EXPECT_EQ(Api::SendFile(p.client.Get(), f.Get(), end, 10), -1);
        EXPECT_EQ(Libc::LastErrno(), ENODATA);
        EXPECT_EQ(end, 300000);
    }
    // The read-and-send fallback reads at the offset and leaves the file
    // position alone.
    {
        TcpPair p = MakeTcpPair();
        int64_t offset = 299000;
        // 5000 bytes are asked for, but only 300000 - 299000 = 1000 are left, so a short count is
        // returned.
        EXPECT_EQ(Api::SendFileByPread(p.client.Get(), f.Get(), offset, 5000), 1000);
        EXPECT_EQ(offset, 300000);
        // Neither way of sending has moved the file position, so several transfers can share one
        // descriptor.
        EXPECT_EQ(::lseek(f.Get(), 0, SEEK_CUR), 0);
        EXPECT_EQ(Api::SendFileByPread(p.client.Get(), f.Get(), offset, 5000), -1);
        EXPECT_EQ(Libc::LastErrno(), ENODATA);
        int64_t start = 0;
        EXPECT_EQ(Api::SendFileByPread(p.client.Get(), f.Get(), start, 10), 10);
        p.client.Reset();
        const auto got = ReadAll(p.server.Get());
        // 1000 bytes from the end of the file and then 10 from its start; the failed call in
        // between added nothing.
        ASSERT_EQ(got.size(), 1010u);
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + 1000, content.begin() + 299000));
        EXPECT_TRUE(std::equal(got.begin() + 1000, got.end(), content.begin()));
    }
}

TEST(UnixSocketApis, VectoredSend)
{
    TcpPair p = MakeTcpPair();
    const std::string a = "hello ", b = "xxworld";
    const auto s1 = std::span(reinterpret_cast<const uint8_t*>(a.data()), a.size());
    const auto s2 = std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    // Offsets and lengths are updated by the call. "hello " is taken whole and "xxworld" from
    // offset 2, so 6 + 5 = 11 bytes go out, the offsets end at 6 and 7, and both lengths at 0.
    int64_t off1 = 0, len1 = 6, off2 = 2, len2 = 5;
    EXPECT_EQ(Api::SendBytes_writev(p.client.Get(), s1, off1, len1, s2, off2, len2), 11);
    EXPECT_EQ(off1, 6);
    EXPECT_EQ(len1, 0);
    EXPECT_EQ(off2, 7);
    EXPECT_EQ(len2, 0);
    // With both lengths at 0 there is nothing to send, and that is reported as a failure.
    EXPECT_EQ(Api::SendBytes_writev(p.client.Get(), s1, off1, len1, s2, off2, len2), -1);
    // Seven bytes are more than the first buffer holds, let alone behind offset 6, so the range
    // check must throw.
    int64_t bad = 7;
    EXPECT_THROW(Api::SendBytes_writev(p.client.Get(), s1, off1, bad, s2, off2, len2), std::invalid_argument);
    p.client.Reset();
    const auto got = ReadAll(p.server.Get());
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello world");
}

TEST(UnixSocketApis, Options)
{
    TcpPair p = MakeTcpPair();
    const int fd = p.client.Get();
    long ms = 0;
    // 1500 ms is not a whole number of seconds, so the part below a second has to survive the way
    // to the kernel and back.
    EXPECT_EQ(Api::SetSendTimeout(fd, 1500), 0);
    EXPECT_EQ(Api::GetSendTimeout(fd, ms), 0);
    EXPECT_EQ(ms, 1500);
    EXPECT_EQ(Api::SetRecvTimeout(fd, 3000), 0);
    EXPECT_EQ(Api::GetRecvTimeout(fd, ms), 0);
    EXPECT_EQ(ms, 3000);
    bool on = false;
    EXPECT_EQ(Api::SetNoDelay(fd, true), 0);
    EXPECT_EQ(Api::GetNoDelay(fd, on), 0);
    EXPECT_TRUE(on);
    EXPECT_EQ(Api::SetReuseAddr(fd, true), 0);
    EXPECT_EQ(Api::GetReuseAddr(fd, on), 0);
    EXPECT_TRUE(on);
    EXPECT_EQ(Api::SetCork(fd, true), 0);
    EXPECT_EQ(Api::GetCork(fd, on), 0);
    EXPECT_TRUE(on);
    EXPECT_EQ(Api::SetCork(fd, false), 0);
    EXPECT_EQ(Api::GetCork(fd, on), 0);
    EXPECT_FALSE(on);
    Api::Linger lg;
    EXPECT_EQ(Api::SetLinger(fd, true, 7), 0);
    EXPECT_EQ(Api::GetLinger(fd, lg), 0);
    EXPECT_EQ(lg._onoff, 1);
    EXPECT_EQ(lg._linger, 7);
    int size = 0;
    EXPECT_EQ(Api::GetSendBufferSize(fd, size), 0);
    // The kernel chooses the real size, so the test asks only for a positive one.
    EXPECT_GT(size, 0);
    EXPECT_TRUE(Api::GetBlock(fd));
    EXPECT_EQ(Api::SetBlock(fd, false), 0);
    EXPECT_FALSE(Api::GetBlock(fd));
    EXPECT_EQ(Api::SetBlock(fd, true), 0);
    EXPECT_TRUE(Api::GetBlock(fd));
    // A bad descriptor gives -1 and no exception.
    EXPECT_EQ(Api::SetSendTimeout(-1, 10), -1);

    // The deferral only ever grows.
    UniqueFd l = Listen("127.0.0.1");
    const int set = Api::SetTcpDeferAcceptValue(l.Get(), 5);
    // The kernel may round the time up, so the value read back is at least 5 and the checks below
    // compare with it.
    ASSERT_GE(set, 5);
    // The smaller request is not applied; the call returns the value already in force.
    EXPECT_EQ(Api::SetTcpDeferAcceptValue(l.Get(), 3), set);
    EXPECT_EQ(Api::GetTcpDeferAcceptValue(l.Get()), set);
}
