#include "SocketTestSupport.h"

#include "net/QelSocketStream.h"

using namespace NetTest;
using QelNetEngine::Sockets::QelSocketStream;

TEST(QelSocketStream, ReadAheadBytesComeFirstThenTheSocket)
{
    EnsureNet();
    TcpPair pair = MakeTcpPair();
    auto sock = Wrap(std::move(pair.server));
    QelSocketStream stream(sock, {'a', 'b', 'c', 'd', 'e'});
    ASSERT_EQ(send(pair.client.Get(), "XYZ", 3, 0), 3);
    std::vector<uint8_t> buf(2);
    std::string got;
    for (int i = 0; i < 3; ++i) {
        const int n = stream.Read(buf);
        ASSERT_GT(n, 0);
        got.append(buf.begin(), buf.begin() + n);
    }
    EXPECT_EQ(got, "abcde");
    std::vector<uint8_t> rest(8);
    const int n = stream.Read(rest);
    EXPECT_EQ(std::string(rest.begin(), rest.begin() + std::max(n, 0)), "XYZ");

    stream.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("pong"), 4));
    EXPECT_EQ(ReadUpTo(pair.client.Get(), 4).size(), 4u);

    stream.Dispose();
    EXPECT_FALSE(stream.CanRead());
    EXPECT_TRUE(sock->IsConnected()) << "the connection stays with its owner";
    sock->Close();
}

TEST(QelSocketStream, TimeoutsBelowOneSecondMeanThirty)
{
    EnsureNet();
    TcpPair pair = MakeTcpPair();
    auto sock = Wrap(std::move(pair.server));
    QelSocketStream stream(sock);
    stream.ReadTimeout(5000);
    stream.WriteTimeout(999);
    EXPECT_EQ(stream.ReadTimeout(), 5000);
    EXPECT_EQ(stream.WriteTimeout(), 30000);
    sock->Close();
}

TEST(QelSocketStream, AfterAFailedWriteEveryWriteFailsAtOnce)
{
    EnsureNet();
    TcpPair pair = MakeTcpPair();
    auto sock = Wrap(std::move(pair.server));
    QelSocketStream stream(sock);
    sock->SetDisconnectState();
    const uint8_t byte = 1;
    EXPECT_THROW(stream.WriteByte(byte), std::runtime_error);
    bool ok = true;
    stream.WriteAsync(std::span(&byte, 1), [&](bool sent) { ok = sent; });
    EXPECT_FALSE(ok);
    EXPECT_FALSE(stream.CanWrite());
    sock->Close();
}
