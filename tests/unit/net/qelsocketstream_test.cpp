/*
 * Checks QelSocketStream over real connected TCP pairs: the stream sits on the wrapped server end,
 * and the test plays the peer through the client descriptor. The cases follow bytes from the
 * read-ahead buffer to the socket, through blocking, callback and Begin/End calls, and then
 * through a copy between two streams. They also pin how one failed read or write leaves the stream
 * broken for later calls. Each test calls EnsureNet before making sockets and closes the wrapped
 * socket itself, because disposing the stream does not.
 */
#include "SocketTestSupport.h"

#include "net/QelSocketStream.h"

#include <any>
#include <cstring>
#include <future>
#include <thread>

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
    // Three reads into two bytes must give 2, 2 and 1. XYZ has already been sent, so a last read
    // that topped itself up from the socket would add an X to the five read-ahead bytes.
    for (int i = 0; i < 3; ++i) {
        const int n = stream.Read(buf);
        ASSERT_GT(n, 0);
        got.append(buf.begin(), buf.begin() + n);
    }
    EXPECT_EQ(got, "abcde");
    std::vector<uint8_t> rest(8);
    const int n = stream.Read(rest);
    // A failed read may return a negative count; clamping it to 0 keeps the range valid, so the
    // test fails on the comparison.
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
    // 999 is the largest value under the limit and reads back as 30000, while 5000 is kept as
    // given.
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
    // Makes the next write fail without any action by the peer, whose end stays open.
    sock->SetDisconnectState();
    const uint8_t byte = 1;
    EXPECT_THROW(stream.WriteByte(byte), std::runtime_error);
    // Starts as true so that only a callback reporting failure can clear it. The check follows
    // without a wait, so the callback has to run before WriteAsync returns.
    bool ok = true;
    stream.WriteAsync(std::span(&byte, 1), [&](bool sent) { ok = sent; });
    EXPECT_FALSE(ok);
    EXPECT_FALSE(stream.CanWrite());
    sock->Close();
}

namespace {

using QelNetEngine::Sockets::AsyncResult;
using QelNetEngine::Sockets::AutoResetEvent;
using QelNetEngine::Sockets::QelSocketAsyncResult;

// A result of some other asynchronous operation.
class OtherResult : public AsyncResult {
public:
    // Reports itself complete, so EndRead and EndWrite must refuse it for its type and not for its
    // state.
    bool GetIsCompleted() const noexcept override { return true; }
    bool GetCompletedSynchronously() const noexcept override { return true; }
    const std::any& GetAsyncState() const noexcept override { return _state; }
    std::shared_ptr<AutoResetEvent> GetAsyncWaitHandle() const noexcept override { return nullptr; }

private:
    std::any _state;
};

// The span only views the string, without its terminating zero, so the string must outlive every
// use of it.
std::span<const uint8_t> Text(const char* s) { return {reinterpret_cast<const uint8_t*>(s), std::strlen(s)}; }

void SendAll(int fd, const std::vector<uint8_t>& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
        // peer into an error return, where SIGPIPE would end the test program.
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        // Gives up silently; the caller learns of lost bytes from the length the receiving side
        // counts.
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
}

}  // namespace

TEST(QelSocketStream, SeekingMembersRaise)
{
    EnsureNet();
    TcpPair pair = MakeTcpPair();
    auto sock = Wrap(std::move(pair.server));
    QelSocketStream stream(sock);
    EXPECT_FALSE(stream.CanSeek());
    EXPECT_TRUE(stream.CanTimeout());
    EXPECT_THROW(stream.Length(), std::logic_error);
    EXPECT_THROW(stream.Position(), std::logic_error);
    EXPECT_THROW(stream.Position(0), std::logic_error);
    EXPECT_THROW(stream.SetLength(10), std::logic_error);
    EXPECT_THROW(stream.Seek(0, QelSocketStream::SeekOrigin::Begin), std::logic_error);
    bool flushed = false;
    // There is no wait before the check, so the callback must run inside the call.
    stream.FlushAsync([&] { flushed = true; });
    EXPECT_TRUE(flushed);
    sock->Close();
}

TEST(QelSocketStream, BeginReadCompletesAtOnceFromReadAheadBytesThenFromTheSocket)
{
    EnsureNet();
    TcpPair pair = MakeTcpPair();
    auto sock = Wrap(std::move(pair.server));
    QelSocketStream stream(sock, {'a', 'b', 'c'});
    std::vector<uint8_t> buf(8);

    // Read-ahead bytes: complete before BeginRead returns; the callback
    // gets the result and the caller's state on the thread pool.
    std::promise<std::pair<std::shared_ptr<AsyncResult>, int>> called;
    auto result = stream.BeginRead(
        buf,
        [&](const std::shared_ptr<AsyncResult>& r) {
            called.set_value({r, std::any_cast<int>(r->GetAsyncState())});
        },
        42);
    EXPECT_TRUE(result->GetIsCompleted());
    // Although the result is complete on return, it does not claim synchronous completion.
    EXPECT_FALSE(result->GetCompletedSynchronously());
    EXPECT_EQ(result->RealRecvSize, 3);
    // The result moves past what was received: 3 of the 8 bytes are filled, so the offset is 3 and
    // 5 bytes remain.
    EXPECT_EQ(result->RecvOffset, 3);
    EXPECT_EQ(result->RecvLength, 5);
    EXPECT_FALSE(result->UserCallbackFunc) << "the callback is taken out of the result";
    auto seen = called.get_future();
    ASSERT_EQ(seen.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto [r, state] = seen.get();
    EXPECT_EQ(r, result);
    EXPECT_EQ(state, 42);
    EXPECT_EQ(stream.EndRead(result), 3);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 3), "abc");

    // None left: the socket is read, and EndRead waits for it.
    auto later = stream.BeginRead(buf);
    // Nothing has been sent yet, so a read that wrongly completes by itself gets time to show it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(later->GetIsCompleted());
    ASSERT_EQ(send(pair.client.Get(), "XY", 2, 0), 2);
    EXPECT_EQ(stream.EndRead(later), 2);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 2), "XY");

    // The peer's end: a failed read breaks the stream, and a read begun on
    // a broken stream completes at once with -1.
    pair.client.Reset();
    auto ended = stream.BeginRead(buf);
    // The peer's orderly end arrives as a negative count, not as the 0 that recv gives.
    EXPECT_LT(stream.EndRead(ended), 0);
    EXPECT_TRUE(ended->SocketIsErrOrClose);
    EXPECT_FALSE(stream.CanRead());
    auto refused = stream.BeginRead(buf);
    EXPECT_TRUE(refused->GetIsCompleted());
    EXPECT_EQ(stream.EndRead(refused), -1);
    sock->Close();
}

TEST(QelSocketStream, EndOfAResultOfAnotherKindOrWithoutItsHandleRaises)
{
    EnsureNet();
    TcpPair pair = MakeTcpPair();
    auto sock = Wrap(std::move(pair.server));
    // The one read-ahead byte lets the BeginRead below complete without the peer sending anything.
    QelSocketStream stream(sock, {'a'});
    std::shared_ptr<AsyncResult> other = std::make_shared<OtherResult>();
    EXPECT_THROW(stream.EndRead(other), std::invalid_argument);
    EXPECT_THROW(stream.EndWrite(other), std::invalid_argument);
    EXPECT_THROW(stream.EndRead(nullptr), std::invalid_argument);

    std::vector<uint8_t> buf(4);
    auto result = stream.BeginRead(buf);
    // Takes away the handle while the type stays right, which must raise runtime_error; a foreign
    // or null result raises invalid_argument.
    result->AsyncWaitHandle.reset();
    EXPECT_THROW(stream.EndRead(result), std::runtime_error);
    EXPECT_THROW(stream.EndWrite(result), std::runtime_error);
    EXPECT_TRUE(stream.CanRead()) << "a wrong result leaves the stream as it was";
    sock->Close();
}

TEST(QelSocketStream, FailedBeginWriteBreaksTheStreamAndTheNextWriteFailsAtOnce)
{
    EnsureNet();
    TcpPair pair = MakeTcpPair();
    auto sock = Wrap(std::move(pair.server));
    QelSocketStream stream(sock);

    // The state is passed as a std::string because any_cast needs the exact stored type; a bare
    // literal would be held as a const char*.
    auto sent = stream.BeginWrite(Text("hello"), nullptr, std::string("first"));
    stream.EndWrite(sent);
    EXPECT_FALSE(sent->SocketIsErrOrClose);
    EXPECT_EQ(sent->SendLength, 5);
    EXPECT_EQ(std::any_cast<std::string>(sent->GetAsyncState()), "first");
    EXPECT_EQ(ReadUpTo(pair.client.Get(), 5).size(), 5u);

    // The peer resets the connection: the write fails where it completes.
    const linger abort{1, 0};
    setsockopt(pair.client.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    pair.client.Reset();
    // Lets the reset arrive before the write starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::vector<uint8_t> big = Pattern(1 << 20);
    std::promise<bool> called;
    auto failed = stream.BeginWrite(big, [&](const std::shared_ptr<AsyncResult>&) { called.set_value(true); });
    stream.EndWrite(failed);
    EXPECT_TRUE(failed->GetIsCompleted());
    EXPECT_TRUE(failed->SocketIsErrOrClose);
    // The callback may still be running when EndWrite returns, so it is awaited separately.
    EXPECT_EQ(called.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(stream.CanWrite());

    // Every later write fails at once.
    const auto start = std::chrono::steady_clock::now();
    auto next = stream.BeginWrite(Text("x"));
    EXPECT_TRUE(next->GetIsCompleted());
    EXPECT_TRUE(next->SocketIsErrOrClose);
    EXPECT_THROW(stream.WriteByte(1), std::runtime_error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    sock->Close();
}

TEST(QelSocketStream, CopyToAsyncCopiesUntilAReadGivesLessThanOne)
{
    EnsureNet();
    TcpPair in = MakeTcpPair();
    TcpPair out = MakeTcpPair();
    auto source = Wrap(std::move(in.server));
    auto target = Wrap(std::move(out.server));
    // Read-ahead bytes, then what the peer sends, then its end.
    QelSocketStream from(source, {'<', '>'});
    QelSocketStream to(target);
    const std::vector<uint8_t> body = Pattern(300000);
    // The peer sends on its own thread because 300000 bytes may not fit the socket buffers;
    // sending here would block before anything drained the other end.
    std::thread peer([&] {
        SendAll(in.client.Get(), body);
        // Ends only the sending side. That end makes the last read give less than one, which
        // finishes the copy.
        shutdown(in.client.Get(), SHUT_WR);
    });
    std::promise<std::pair<int64_t, bool>> done;
    from.CopyToAsync(
        to, [&](int64_t copied, bool ok) { done.set_value({copied, ok}); }, 1000);
    // Drains the target before waiting for completion, as the copy could otherwise stall on a full
    // socket.
    const std::vector<uint8_t> got = ReadUpTo(out.client.Get(), 2 + body.size());
    auto finished = done.get_future();
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto [copied, ok] = finished.get();
    peer.join();
    EXPECT_TRUE(ok);
    // 2 read-ahead bytes plus 300000 from the peer give 300002.
    EXPECT_EQ(copied, static_cast<int64_t>(2 + body.size()));
    ASSERT_EQ(got.size(), 2 + body.size());
    EXPECT_EQ(got[0], '<');
    EXPECT_EQ(got[1], '>');
    EXPECT_TRUE(std::equal(body.begin(), body.end(), got.begin() + 2));

    // A destination that cannot take the bytes ends the copy as failed.
    QelSocketStream again(source, {'z'});
    to.Dispose();
    std::promise<std::pair<int64_t, bool>> failed;
    again.CopyToAsync(to, [&](int64_t n, bool good) { failed.set_value({n, good}); });
    auto f = failed.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(f.get(), std::make_pair(int64_t{0}, false));
    source->Close();
    target->Close();
}
