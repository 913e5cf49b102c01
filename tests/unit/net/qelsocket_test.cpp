/*
 * Exercises plain QelSocket connections end to end. In most tests a TcpPair gives two connected
 * descriptors, Wrap turns the server end into a QelSocket, and the raw client end plays the peer
 * with ordinary socket calls. Operations report through callbacks that fulfil a promise, fill a
 * Recorder or set a local, depending on whether the completion is expected later or before the
 * call returns. Further tests follow what a close does to pending operations, to the descriptor
 * number and to QelSocketConnCounter, whose counts are shared by the process and so are compared
 * with a value taken first.
 */
#include "SocketTestSupport.h"

#include "net/QelSocketConnCounter.h"
#include "net/SocketCloseHelper.h"
#include "net/EngineHandlers.h"
#include "net/WorkThreadPool.h"

#include <algorithm>
#include <fcntl.h>
#include <future>

using namespace NetTest;
using namespace QelNetEngine;
using QelNetEngine::Sockets::QelSocketConnCounter;

namespace {

// Sends bytes from a thread, then half-closes: the echo's next read sees
// the peer close.
std::thread SendThenShutdown(int fd, const std::vector<uint8_t>& bytes)
{
    // `bytes` is captured by reference, so the vector must live until the thread is joined. A
    // failed send ends the loop but still half-closes, so the reader sees an end instead of
    // waiting for the rest.
    return std::thread([fd, &bytes] {
        size_t sent = 0;
        while (sent < bytes.size()) {
            // Without MSG_NOSIGNAL a peer that has already gone would raise SIGPIPE and end the
            // whole test process.
            const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        // Ends the sending direction alone; the receiving one stays open, so the echo can still
        // come back on the same descriptor.
        shutdown(fd, SHUT_WR);
    });
}

}  // namespace

TEST(QelSocket, EchoArrivesByteExactAndPeerCloseGivesMinusOne)
{
    EnsureNet();
    // Size 0 is an end of stream with no data before it, 32767 and 32768 lie on the two sides of a
    // power of two, and 4 << 20 is 4 MiB, which takes many reads and writes.
    for (size_t size : {size_t{0}, size_t{32767}, size_t{32768}, size_t{4} << 20}) {
        SCOPED_TRACE(size);
        TcpPair pair = MakeTcpPair();
        auto echo = std::make_shared<Echo>(Wrap(std::move(pair.server)));
        echo->Start();
        const auto data = Pattern(size, static_cast<uint8_t>(size));
        // Sending needs its own thread because the echo writes back while data is still going out.
        // Sending all 4 MiB before reading could fill the queues in both directions and stall the
        // two ends.
        std::thread sender = SendThenShutdown(pair.client.Get(), data);
        const auto back = ReadUpTo(pair.client.Get(), size);
        sender.join();
        EXPECT_TRUE(back == data) << "got " << back.size() << " bytes";
        ASSERT_TRUE(echo->Ends().WaitFor(1, 10s));
        // A peer's close reads as -1, apart from the 0 that a cancelled wait gives.
        EXPECT_EQ(echo->Ends().Snapshot()[0], -1);
        EXPECT_TRUE(SeesEndOfStream(pair.client.Get())) << "the echo closed its side";
    }
}

TEST(QelSocket, PeerThatDoesNotReadTimesTheWriteOut)
{
    EnsureNet();
    TcpPair pair = MakeTcpPair();
    int small = 4096;
    // Small buffers on both ends let little of the 16 MiB leave, so the write soon has to wait for
    // a peer that does not read.
    setsockopt(pair.server.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(pair.client.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    auto sock = Wrap(std::move(pair.server));
    const auto data = Pattern(16 << 20);
    std::promise<bool> result;
    const auto start = Clock::now();
    sock->SendAsync(data, 3, [&](bool ok) { result.set_value(ok); });
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(15s), std::future_status::ready);
    EXPECT_FALSE(future.get());
    // A send that failed at once would also give false; at least 2 s elapsed against a limit of 3
    // tells a real time-out from that.
    EXPECT_GE(Clock::now() - start, 2s);
    sock->Close();
}

TEST(QelSocket, SecondReadIsRefusedAtOnceAndTheFirstStillCompletes)
{
    EnsureNet();
    TcpPair pair = MakeTcpPair();
    auto sock = Wrap(std::move(pair.server));
    std::vector<uint8_t> first(16), second(16);
    std::promise<std::pair<int, std::thread::id>> firstDone;
    sock->RecvAsync(first, 10, [&](int n) { firstDone.set_value({n, std::this_thread::get_id()}); });
    // Nothing has been sent yet, so this read is still pending, and that is what makes the next
    // one a second read.
    ASSERT_TRUE(sock->IsReceiving());

    // Plain locals are enough because the callback has to run on this thread before RecvAsync
    // returns. The start value 1 differs from the expected -1, so a callback that did not run
    // shows up.
    int refused = 1;
    std::thread::id refusedOn;
    sock->RecvAsync(second, 10, [&](int n) {
        refused = n;
        refusedOn = std::this_thread::get_id();
    });
    EXPECT_EQ(refused, -1) << "completed before RecvAsync returned";
    EXPECT_EQ(refusedOn, std::this_thread::get_id());
    EXPECT_TRUE(sock->IsConnected()) << "a refused read does not mark the connection";

    ASSERT_EQ(send(pair.client.Get(), "hello", 5, 0), 5);
    auto future = firstDone.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto [n, thread] = future.get();
    EXPECT_EQ(n, 5);
    EXPECT_EQ(std::string(first.begin(), first.begin() + 5), "hello");
    // The first read had to wait for its data, so it completes on another thread than the one that
    // started it.
    EXPECT_NE(thread, std::this_thread::get_id());
    sock->Close();
}

TEST(QelSocket, CancelledWaitCompletesTheReadWithZero)
{
    EnsureNet();
    TcpPair pair = MakeTcpPair();
    auto sock = Wrap(std::move(pair.server));
    std::vector<uint8_t> buf(16);
    std::promise<int> done;
    sock->RecvAsync(buf, 20, [&](int n) { done.set_value(n); });
    // Gives the read time to reach its wait, so that the cancel has something to end.
    std::this_thread::sleep_for(50ms);
    sock->CancelEventListen();
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    // The read's own limit of 20 s lies beyond the 10 s waited here, so this 0 comes from the
    // cancel. It means no data, not a lost connection, which is why the socket still counts as
    // connected.
    EXPECT_EQ(future.get(), 0);
    EXPECT_TRUE(sock->IsConnected());
    sock->Close();
}

TEST(QelSocket, SendFileRangeArrivesExact)
{
    EnsureNet();
    const auto content = Pattern(1 << 20, 3);
    TempFile file(content);
    const std::string header = "HEADER\r\n";
    const std::span<const uint8_t> head(reinterpret_cast<const uint8_t*>(header.data()), header.size());
    struct Case {
        int64_t offset, length;
    };
    // Three ranges of a 1 MiB file: its first 100 bytes, 300000 bytes from offset 1000, and the
    // tail from 12345, whose length 1048576 - 12345 = 1036231 ends exactly at the end of the file.
    for (Case c : {Case{0, 100}, Case{1000, 300000}, Case{12345, (1 << 20) - 12345}}) {
        SCOPED_TRACE(c.offset);
        TcpPair pair = MakeTcpPair();
        auto sock = Wrap(std::move(pair.server));
        std::promise<bool> done;
        sock->SendFileAsync(head, file.Path(), c.offset, c.length, 10, [&](bool ok) { done.set_value(ok); });
        // The peer reads before the result is awaited, since a large range may not fit the socket
        // queues and the send then needs the peer to make room.
        const auto got = ReadUpTo(pair.client.Get(), header.size() + static_cast<size_t>(c.length));
        auto future = done.get_future();
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(future.get());
        std::vector<uint8_t> expected(head.begin(), head.end());
        expected.insert(expected.end(), content.begin() + c.offset, content.begin() + c.offset + c.length);
        EXPECT_TRUE(got == expected);
        sock->Close();
    }
}

TEST(QelSocket, ShortFileFailsOnEveryPlainPath)
{
    EnsureNet();
    const auto content = Pattern(5000, 9);
    TempFile file(content);
    {
        TcpPair pair = MakeTcpPair();
        auto sock = Wrap(std::move(pair.server));
        std::promise<bool> done;
        // From offset 1000 the 5000-byte file can give 4000 bytes, not 10000, so the send has to
        // fail when the file runs out. This case hands over an open descriptor; the two below pass
        // the path.
        sock->SendFileAsync({}, file.Open(), 1000, 10000, 5, [&](bool ok) { done.set_value(ok); });
        auto future = done.get_future();
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(future.get());
        sock->Close();
    }
    {
        TcpPair pair = MakeTcpPair();
        auto sock = Wrap(std::move(pair.server));
        EXPECT_FALSE(sock->TcpBlockSendFile({}, file.Path(), 1000, 10000, 5));
        EXPECT_FALSE(sock->IsConnected()) << "a failed blocking send marks the connection";
        sock->Close();
    }
    {
        TcpPair pair = MakeTcpPair();
        auto sock = Wrap(std::move(pair.server));
        // 1000 + 4000 is exactly 5000, so the blocking path that failed above succeeds when the
        // range stops at the end of the file.
        EXPECT_TRUE(sock->TcpBlockSendFile({}, file.Path(), 1000, 4000, 5));
        EXPECT_TRUE(ReadUpTo(pair.client.Get(), 4000) ==
                    std::vector<uint8_t>(content.begin() + 1000, content.end()));
        sock->Close();
    }
}

TEST(QelSocket, ClosedConnectionRefusesAndClosesTheGivenFile)
{
    EnsureNet();
    TcpPair pair = MakeTcpPair();
    auto sock = Wrap(std::move(pair.server));
    sock->Close();
    // The start values are the opposite of what is expected, so a callback that did not run fails
    // the checks. Nothing waits between the calls and the checks: all three refusals must complete
    // before their call returns.
    int read = 0;
    bool sent = true, filed = true;
    std::vector<uint8_t> buf(8);
    sock->RecvAsync(buf, 5, [&](int n) { read = n; });
    sock->SendAsync(buf, 5, [&](bool ok) { sent = ok; });
    TempFile file(Pattern(10));
    UniqueFd fd = file.Open();
    // Kept because the move empties `fd`; fcntl on the bare number then shows whether the
    // descriptor is still open.
    const int number = fd.Get();
    sock->SendFileAsync({}, std::move(fd), 0, 10, 5, [&](bool ok) { filed = ok; });
    EXPECT_EQ(read, -1);
    EXPECT_FALSE(sent);
    EXPECT_FALSE(filed);
    EXPECT_EQ(fcntl(number, F_GETFD), -1) << "the file was closed";
}

TEST(QelSocket, ClosingTwiceHandsTheDescriptorOnOnceAndCountsOnce)
{
    EnsureNet();
    TcpPair pair = MakeTcpPair();
    auto sock = Wrap(std::move(pair.server));
    const uint64_t id = sock->RemoteAddrInfo().AddressID;
    ASSERT_NE(id, 0u);
    const int before = QelSocketConnCounter::GetConnections(id);
    // `before` already includes `sock`: this connection makes it before + 1, closing the first
    // brings it back to before, and dropping `other` leaves before - 1. The peer end of the
    // temporary pair goes away with this statement, but the wrapped end stays counted.
    auto other = Wrap(MakeTcpPair().server);  // a second connection of the same address
    EXPECT_EQ(QelSocketConnCounter::GetConnections(id), before + 1);
    sock->Close();
    // Counting down again on the second Close or on Dispose would take the count below `before`.
    sock->Close();
    sock->Dispose();
    EXPECT_EQ(QelSocketConnCounter::GetConnections(id), before);
    // A closed socket reports 0, a number CreateSocket refuses, so it cannot be mistaken for a
    // live descriptor.
    EXPECT_EQ(sock->SocketHandle(), 0);
    EXPECT_TRUE(SeesEndOfStream(pair.client.Get()));
    other.reset();
    EXPECT_EQ(QelSocketConnCounter::GetConnections(id), before - 1);
}

TEST(QelSocket, ClosingWithOperationsInFlightCompletesThemOnce)
{
    EnsureNet();
    TcpPair pair = MakeTcpPair();
    int small = 4096;
    setsockopt(pair.server.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(pair.client.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    auto sock = Wrap(std::move(pair.server));
    // The callbacks hold the buffers, so the memory lasts as long as an operation that may still
    // use it, even after `sock` is reset.
    auto readBuf = std::make_shared<std::vector<uint8_t>>(64);
    auto writeBuf = std::make_shared<std::vector<uint8_t>>(Pattern(8 << 20));
    Recorder<int> reads;
    Recorder<bool> writes;
    sock->RecvAsync(*readBuf, 20, [&reads, readBuf](int n) { reads.Add(n); });
    sock->SendAsync(*writeBuf, 20, [&writes, writeBuf](bool ok) { writes.Add(ok); });
    // Lets the read reach its wait and the write fill the small buffers, so that both are really
    // pending when Close runs.
    std::this_thread::sleep_for(100ms);
    std::weak_ptr<QelSocket> weak = sock;
    sock->Close();
    sock.reset();
    ASSERT_TRUE(reads.WaitFor(1, 10s));
    // 25 s is longer than the write's own limit of 20 s, so a completion through that time-out is
    // accepted as well as one through the close.
    ASSERT_TRUE(writes.WaitFor(1, 25s));
    EXPECT_LE(reads.Snapshot()[0], 0);
    EXPECT_FALSE(writes.Snapshot()[0]);
    // A second completion would come shortly after the first; the pause gives it time to show in
    // the counts below.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(reads.Snapshot().size(), 1u);
    EXPECT_EQ(writes.Snapshot().size(), 1u);
    const auto deadline = Clock::now() + 5s;
    // An ending operation may hold the last reference for a moment after its callback has run, so
    // expiry is polled rather than checked once.
    while (!weak.expired() && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(weak.expired()) << "nothing keeps the connection once its operations ended";
}

TEST(QelSocket, DescriptorNumberReusedByAnotherConnectionIsLeftAlone)
{
    EnsureNet();
    Recorder<std::string> log;
    NetCore::SetLogOutputFunction([&](const std::string& line) { log.Add(line); });
    TcpPair first = MakeTcpPair();
    const int fd = first.server.Get();
    auto sock = Wrap(std::move(first.server));
    const uint64_t id = sock->RemoteAddrInfo().AddressID;
    const int before = QelSocketConnCounter::GetConnections(id);

    // The number now carries a new connection (its old one is gone).
    TcpPair second = MakeTcpPair();
    // dup2 closes the old socket under this number and puts a duplicate of the second connection
    // there in one step, so `sock` now holds a number that belongs to another connection.
    ASSERT_EQ(dup2(second.server.Get(), fd), fd);
    sock->Close();
    NetCore::SetLogOutputFunction(nullptr);

    EXPECT_EQ(QelSocketConnCounter::GetConnections(id), before - 1) << "still counted down";
    ASSERT_FALSE(log.Snapshot().empty());
    EXPECT_NE(log.Snapshot()[0].find("Socket port is changed. Socket fd=" + std::to_string(fd)), std::string::npos);
    // Descriptors can be closed later by the deferred closer; the pause gives a wrong close of
    // `fd` time to happen before it is looked for.
    std::this_thread::sleep_for(200ms);
    ASSERT_NE(fcntl(fd, F_GETFD), -1);
    // `fd` and second.server refer to the same socket, so the bytes reach second.client. A
    // shutdown through the old object would break this even if the number were still open.
    EXPECT_EQ(send(fd, "ok", 2, MSG_NOSIGNAL), 2) << "the new connection is untouched";
    char buf[2];
    EXPECT_EQ(ReadUpTo(second.client.Get(), 2).size(), 2u);
    (void)buf;
    // The duplicate was made by this test and `sock` has left it open, so it is closed here;
    // second.server still owns its own number.
    close(fd);
}

TEST(QelSocket, ReadWaitWithoutItsStateLeavesTheDescriptorAlone)
{
    EnsureNet();
    TcpPair pair = MakeTcpPair();
    // Calls the reader's event handler directly with a null state. The pair still owns the
    // descriptor, so the handler must neither close it nor shut it down; the exchange below would
    // fail on either.
    EngineHandlers::QelSocketReader_OnEpollEvent(pair.server.Get(), CanRead, nullptr);
    EXPECT_EQ(send(pair.server.Get(), "ok", 2, MSG_NOSIGNAL), 2);
    EXPECT_EQ(ReadUpTo(pair.client.Get(), 2).size(), 2u);
}

// A unix socket (an upstream of the server) is no client connection, but
// its descriptor counts against the cap all the same while it is open.
TEST(QelSocket, UnixSocketCountsAsAHeldDescriptor)
{
    EnsureNet();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const int connections = QelSocketConnCounter::Count();
    const int held = QelSocketConnCounter::Held();
    // CreateSocket takes over fds[0] alone; fds[1] stays with the test, which closes it at the
    // end.
    auto upstream = QelSocket::CreateSocket(fds[0], {}, {});
    EXPECT_EQ(QelSocketConnCounter::Count(), connections);
    EXPECT_EQ(QelSocketConnCounter::Held(), held + 1);
    upstream->Close();
    // Until a closer thread has closed it, the descriptor is still open.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (QelSocketConnCounter::Held() != held && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(QelSocketConnCounter::Held(), held);
    upstream->Close();
    EXPECT_EQ(QelSocketConnCounter::Held(), held) << "counted off once";
    close(fds[1]);
}

// The deferred closer's queue holds open descriptors: each counts against
// the cap until it is closed, so accept never runs out below the cap.
TEST(QelSocket, DescriptorsAwaitingTheirCloseStayCounted)
{
    EnsureNet();
    const int held = QelSocketConnCounter::Held();
    std::vector<int> ours, peers;
    for (int i = 0; i < 64; ++i) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ours.push_back(fds[0]);
        peers.push_back(fds[1]);
    }
    // No descriptor is opened from here on, so none of ours is reused: the
    // count taken first is never below the ones still open just after.
    for (size_t queued = 1; queued <= ours.size(); ++queued) {
        Sockets::SocketCloseHelper::Add(ours[queued - 1], true, true);
        // The count is read before the open descriptors are: a close in between can only lower
        // `open`. With 10 queued and 3 closed, 7 are open and at least 7 must be counted; fewer
        // would mean one left the count before it was closed.
        const int counted = QelSocketConnCounter::Held() - held;
        const auto open = std::count_if(ours.begin(), ours.begin() + static_cast<std::ptrdiff_t>(queued),
                                        [](int fd) { return ::fcntl(fd, F_GETFD) >= 0; });
        EXPECT_GE(counted, open) << "queued " << queued;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (QelSocketConnCounter::Held() != held && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(QelSocketConnCounter::Held(), held) << "each counted off once it is closed";
    char byte;
    for (int peer : peers) {
        // A return of 0 is the end of the stream. MSG_DONTWAIT makes a close that did not happen
        // show as -1 at once instead of blocking the test.
        EXPECT_EQ(::recv(peer, &byte, 1, MSG_DONTWAIT), 0) << "the queued close has ended the peer's stream";
        close(peer);
    }
}

TEST(QelSocket, CreateSocketRejectsBadDescriptors)
{
    EXPECT_THROW(QelSocket::CreateSocket(0, {}, {}), std::runtime_error);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_THROW(QelSocket::CreateSocket(fds[0], {}, {}), std::runtime_error) << "no socket address";
    // A throw must leave ownership unchanged. Had CreateSocket closed the descriptor, the close
    // below could hit a number reused by someone else.
    EXPECT_NE(fcntl(fds[0], F_GETFD), -1) << "the descriptor stays with the caller";
    close(fds[0]);
    close(fds[1]);
}

namespace {

// What a completion reports about itself: its result, and whether it ran on the calling thread or
// in the work-thread pool. With both flags false it ran elsewhere, which the test takes as the
// general pool.
struct Where {
    int result = 0;
    bool callerThread = false;
    bool workPool = false;
};

}  // namespace

TEST(QelSocketThreads, EachPathCompletesOnItsThread)
{
    EnsureNet();
    TcpPair pair = MakeTcpPair();
    auto sock = Wrap(std::move(pair.server));
    std::vector<uint8_t> buf(16);
    const auto caller = std::this_thread::get_id();

    // A read whose data is already there: the general pool, never inline.
    ASSERT_EQ(send(pair.client.Get(), "abc", 3, 0), 3);
    // Lets the bytes reach the server's receive queue, so the read finds them on its first try;
    // otherwise it would take the event path checked next.
    std::this_thread::sleep_for(50ms);
    {
        std::promise<Where> where;
        sock->RecvAsync(buf, 5, [&](int n) {
            where.set_value({n, std::this_thread::get_id() == caller, WorkThreadPool::IsPoolThread()});
        });
        // The callback refers to `where`, so the result has to be collected before the block ends
        // and the promise is destroyed.
        auto w = where.get_future().get();
        EXPECT_EQ(w.result, 3);
        EXPECT_FALSE(w.callerThread);
        EXPECT_FALSE(w.workPool);
    }
    // A read finished after an engine event: the work-thread pool.
    {
        std::promise<Where> where;
        // Armed before the bytes are sent, the reverse of the case above, so the read has to wait
        // for an engine event.
        sock->RecvAsync(buf, 5, [&](int n) { where.set_value({n, false, WorkThreadPool::IsPoolThread()}); });
        ASSERT_EQ(send(pair.client.Get(), "de", 2, 0), 2);
        auto w = where.get_future().get();
        EXPECT_EQ(w.result, 2);
        EXPECT_TRUE(w.workPool);
    }
    // A plain write: the general pool, also when it was sent at once.
    {
        std::promise<Where> where;
        sock->SendAsync(buf, 5, [&](bool ok) {
            where.set_value({ok ? 1 : 0, std::this_thread::get_id() == caller, WorkThreadPool::IsPoolThread()});
        });
        auto w = where.get_future().get();
        EXPECT_EQ(w.result, 1);
        EXPECT_FALSE(w.callerThread);
        EXPECT_FALSE(w.workPool);
    }
    // Nothing to send: inline.
    bool inlineDone = false;
    // Nothing waits after this call, so the check holds just when the callback has run before
    // SendAsync returns.
    sock->SendAsync({}, 5, [&](bool ok) { inlineDone = ok; });
    EXPECT_TRUE(inlineDone);
    sock->Close();
}

TEST(QelSocketThreadsDeathTest, ReadRefusedByTheWorkThreadPoolFinishesOnTheEngineWorker)
{
    // A plain fork carries over the calling thread alone and could leave the child without its
    // engine threads; this style starts the test binary afresh for the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child process keeps the pool's shutdown away from the other tests. Its exit code names
    // the outcome: 3 the peer's send failed, 4 the read did not complete in 5 s, 5 it gave a wrong
    // count, 0 the three bytes were read. _exit leaves at once, without running destructors.
    EXPECT_EXIT(
        {
            EnsureNet();
            WorkThreadPool::Shutdown();
            TcpPair pair = MakeTcpPair();
            auto sock = Wrap(std::move(pair.server));
            std::vector<uint8_t> buf(8);
            std::promise<int> done;
            sock->RecvAsync(buf, 5, [&](int n) { done.set_value(n); });
            if (send(pair.client.Get(), "xyz", 3, 0) != 3)
                _exit(3);
            auto f = done.get_future();
            if (f.wait_for(5s) != std::future_status::ready)
                _exit(4);
            _exit(f.get() == 3 ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
}
