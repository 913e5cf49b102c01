// The blocking socket over real loopback connections.
#include "NetTestSupport.h"

#include "net/QelBlockSocket.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

using namespace NetTest;
using QelNetEngine::Sockets::QelBlockSocket;
using QelNetEngine::Sockets::QelBlockSocketIOException;

// The i / 251 term keeps the bytes from repeating every 256 positions, so lost or shifted blocks
// show up in a comparison. For example, index 0 gives 0, while index 256 gives 1792 + 1 = 1793,
// which is cut to 1.
std::vector<uint8_t> Pattern(size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
}

// Reads until the peer closes (10 s at most per receive).
std::vector<uint8_t> ReadAll(int fd)
{
    // A time-out makes recv return -1, which ends the loop just as end of stream does. A stalled
    // sender therefore gives short data and a failed comparison instead of a hung test.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> all;
    std::vector<uint8_t> buf(65536);
    ssize_t n;
    while ((n = ::recv(fd, buf.data(), buf.size(), 0)) > 0)
        all.insert(all.end(), buf.begin(), buf.begin() + n);
    return all;
}

TEST(QelBlockSocket, ReadGivesBytesThenZeroOnTimeOutThenMinusOneOnPeerClose)
{
    TcpPair pair = MakeTcpPair();
    // Release passes ownership of the descriptor to the blocking socket, which closes it; the pair
    // must not close it too.
    QelBlockSocket sock(pair.server.Release(), {});
    EXPECT_FALSE(IsNonBlocking(sock.SocketHandle()));
    EXPECT_EQ(sock.RemoteAddress().Port, PortOf(pair.client.Get()));
    EXPECT_EQ(sock.LocalAddress().Address, "127.0.0.1");
    EXPECT_FALSE(sock.IsUnixSocket());

    sock.ReadTimeout(200);
    uint8_t buf[16];
    // Nothing has been sent yet, so this waits out the 200 ms and returns 0. Callers must not take
    // 0 for end of stream, which is -1 here.
    EXPECT_EQ(sock.Read(buf, sizeof buf), 0);
    ASSERT_EQ(::send(pair.client.Get(), "abc", 3, 0), 3);
    // Offset 1 and room for 8 bytes: the read returns the 3 that are available without waiting for
    // more, and they land from buf + 1 on.
    EXPECT_EQ(sock.Read(std::span<uint8_t>(buf), 1, 8), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 1), 3), "abc");
    pair.client.Reset();
    EXPECT_EQ(sock.Read(buf, sizeof buf), -1);
}

TEST(QelBlockSocket, WriteIsAllOrFalse)
{
    {
        TcpPair pair = MakeTcpPair();
        QelBlockSocket sock(pair.server.Release(), {});
        const auto data = Pattern(4 << 20);
        std::vector<uint8_t> received;
        // The peer has to read while Write runs, since 4 MiB may not fit in the socket buffers and
        // Write would then wait for room.
        std::thread reader([&] { received = ReadAll(pair.client.Get()); });
        EXPECT_TRUE(sock.Write(data));
        EXPECT_TRUE(sock.Write(nullptr, 0));
        // ReadAll returns at end of stream, so the socket is closed before the join; otherwise the
        // reader would sit out its receive time-out.
        sock.Close();
        reader.join();
        EXPECT_TRUE(received == data);
    }
    {
        // A peer that does not read: the send time-out expires twice.
        TcpPair pair = MakeTcpPair();
        QelBlockSocket sock(pair.server.Release(), {});
        sock.WriteTimeout(200);
        EXPECT_EQ(sock.WriteTimeout(), 200);
        // Large enough to fill the socket buffers on both sides, so that Write really blocks and
        // the send time-out comes into play.
        const auto data = Pattern(32 << 20);
        EXPECT_FALSE(sock.Write(data));
        // A failed write does not close the socket. Part of the data may already have gone out, so
        // the caller has to decide what happens to the connection.
        EXPECT_TRUE(sock.IsConnected());
    }
}

TEST(QelBlockSocket, SendFileHeadAndRange)
{
    const std::string path =
        (std::filesystem::temp_directory_path() / ("qelblock." + std::to_string(::getpid()))).string();
    const auto file = Pattern(300000);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before SendFile opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
    const std::vector<uint8_t> head{'H', 'E', 'A', 'D'};

    struct Case {
        size_t offset, size;
        bool expected;
    };
    // The first range lies inside the 300000-byte file. The second asks for 250000 + 100000 =
    // 350000, so only 50000 bytes exist and the result is false although they are sent.
    for (const Case c : {Case{1000, 200000, true}, Case{250000, 100000, false}}) {
        TcpPair pair = MakeTcpPair();
        QelBlockSocket sock(pair.server.Release(), {});
        std::vector<uint8_t> received;
        std::thread reader([&] { received = ReadAll(pair.client.Get()); });
        EXPECT_EQ(sock.SendFile(head, path, c.offset, c.size), c.expected) << c.offset;
        sock.Close();
        reader.join();
        // What the file had of the range goes out, after the head.
        std::vector<uint8_t> expected = head;
        const size_t end = std::min(c.offset + c.size, file.size());
        expected.insert(expected.end(), file.begin() + long(c.offset), file.begin() + long(end));
        EXPECT_TRUE(received == expected) << c.offset;
    }
    TcpPair pair = MakeTcpPair();
    QelBlockSocket sock(pair.server.Release(), {});
    EXPECT_FALSE(sock.SendFile(path + ".missing", 0, 10));
    std::filesystem::remove(path);
}

TEST(QelBlockSocket, ClosesOnceAndRefusesUseAfterwards)
{
    // The count covers the whole process, so the checks compare with this starting value and not
    // with zero.
    const int before = QelBlockSocket::OnlineCount();
    TcpPair pair = MakeTcpPair();
    const int fd = pair.server.Release();
    {
        QelBlockSocket sock(fd, {});
        EXPECT_EQ(QelBlockSocket::OnlineCount(), before + 1);
        sock.Close();
        sock.Close();
        EXPECT_EQ(QelBlockSocket::OnlineCount(), before);
        // The second Close must not touch the number again. F_GETFD fails on a closed descriptor,
        // which shows that the first Close really released it.
        EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
        EXPECT_FALSE(sock.IsConnected());
        uint8_t buf[4];
        EXPECT_THROW(sock.Read(buf, 4), QelBlockSocketIOException);
        EXPECT_THROW(sock.Write(buf, 4), QelBlockSocketIOException);
        EXPECT_THROW(sock.ReadTimeout(100), QelBlockSocketIOException);
        // Unlike the calls above, Cork reports a closed socket through its return value and does
        // not throw.
        EXPECT_FALSE(sock.Cork(true));
    }
    EXPECT_EQ(QelBlockSocket::OnlineCount(), before);
    {
        // The destructor closes a socket nobody closed.
        TcpPair other = MakeTcpPair();
        const int otherFd = other.server.Release();
        { QelBlockSocket dropped(otherFd, {}); }
        EXPECT_EQ(::fcntl(otherFd, F_GETFD), -1);
    }
    EXPECT_EQ(QelBlockSocket::OnlineCount(), before);
}

// Made from a connection object: a linked duplicate, closed together.
TEST(QelBlockSocket, FromQelSocketIsLinkedBothWays)
{
    using QelNetEngine::Sockets::QelSocket;
    EnsureNet();
    const int before = QelBlockSocket::OnlineCount();
    {
        TcpPair pair = MakeTcpPair();
        auto conn = QelSocket::CreateSocket(pair.server.Release(), {}, {});
        auto block = QelBlockSocket::FromQelSocket(conn);
        // While the first object is alive, a second request returns that same object, so the
        // online count rises by only one.
        EXPECT_EQ(QelBlockSocket::FromQelSocket(conn), block);
        EXPECT_NE(block->SocketHandle(), conn->SocketHandle());
        EXPECT_EQ(block->RemoteAddress(), conn->RemoteAddrInfo());
        EXPECT_EQ(QelBlockSocket::OnlineCount(), before + 1);
        ASSERT_TRUE(block->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("hi"), 2)));
        char buf[2];
        ASSERT_EQ(::recv(pair.client.Get(), buf, 2, MSG_WAITALL), 2);
        // Closing the blocking side also closes the connection object, whose handle then reads 0.
        // Another conversion is refused as a bad argument.
        block->Close();
        EXPECT_FALSE(conn->IsConnected());
        EXPECT_EQ(conn->SocketHandle(), 0);
        EXPECT_THROW(QelBlockSocket::FromQelSocket(conn), std::invalid_argument);
    }
    {
        TcpPair pair = MakeTcpPair();
        auto conn = QelSocket::CreateSocket(pair.server.Release(), {}, {});
        auto block = QelBlockSocket::FromQelSocket(conn);
        // The opposite direction: disposing the connection disconnects the blocking socket too.
        conn->Dispose();
        EXPECT_FALSE(block->IsConnected());
    }
    {
        // Dropped without Close: the destructor closes both.
        TcpPair pair = MakeTcpPair();
        auto conn = QelSocket::CreateSocket(pair.server.Release(), {}, {});
        // The returned shared pointer is a temporary that dies with this statement. The connection
        // keeps no owning reference, so the blocking socket is destroyed at once and takes the
        // connection with it.
        std::weak_ptr<QelBlockSocket> weak = QelBlockSocket::FromQelSocket(conn);
        EXPECT_TRUE(weak.expired());
        EXPECT_EQ(conn->SocketHandle(), 0);
    }
    {
        TcpPair pair = MakeTcpPair();
        auto conn = QelSocket::CreateSocket(pair.server.Release(), {}, {});
        // The connection still has its handle but is marked as disconnected, so the conversion
        // fails with the I/O exception and not with invalid_argument.
        conn->SetDisconnectState();
        EXPECT_THROW(QelBlockSocket::FromQelSocket(conn), QelBlockSocketIOException);
        conn->Close();
    }
    EXPECT_THROW(QelBlockSocket::FromQelSocket(nullptr), std::invalid_argument);
    EXPECT_EQ(QelBlockSocket::OnlineCount(), before);
}

TEST(QelBlockSocket, ArgumentsAndNotImplemented)
{
    EXPECT_THROW(QelBlockSocket(0, {}), std::invalid_argument);
    TcpPair pair = MakeTcpPair();
    QelBlockSocket sock(pair.server.Release(), {});
    EXPECT_THROW(sock.WriteTimeout(-1), std::out_of_range);
    EXPECT_THROW(sock.Write(nullptr, -1), std::out_of_range);
    // EXPECT_THROW also accepts derived types, so invalid_argument or out_of_range would satisfy
    // this check as well.
    EXPECT_THROW(QelBlockSocket::Connect(80), std::logic_error);
    // A default-constructed socket reports -1, whereas a closed connection object reports 0.
    QelBlockSocket empty;
    EXPECT_EQ(empty.SocketHandle(), -1);
}

}  // namespace
