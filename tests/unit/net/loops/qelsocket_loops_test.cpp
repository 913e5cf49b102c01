// QelSocket on the engine's inline multi-loop mode: results that are
// already there complete inline with bounded nesting, later results on the
// connection's loop thread, and nothing waits on a loop thread.
#include "net/EventLoops.h"
#include "unit/net/NetTestSupport.h"
#include "unit/net/loops/LoopsSupport.h"
#include "net/QelSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <pthread.h>
#include <string>
#include <sys/stat.h>

namespace {

using namespace NetTest;
using QelNetEngine::EventLoops;
using QelNetEngine::Sockets::QelSocket;

bool OnLoop()
{
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::strcmp(name, "qel-epoll-loop") == 0 && EventLoops::OnLoopThread();
}

// Reads one byte at a time from a socket that already holds them all: every
// read completes at once, and the chain must not deepen the stack.
struct ByteChain : std::enable_shared_from_this<ByteChain> {
    std::shared_ptr<QelSocket> socket;
    uint8_t byte = 0;
    std::string got;
    size_t want = 0;
    uintptr_t lowest = UINTPTR_MAX;
    uintptr_t highest = 0;
    bool offLoop = false;
    std::promise<void> done;

    void Next()
    {
        socket->RecvAsync(std::span(&byte, 1), 5, [self = shared_from_this()](int n) { self->Got(n); });
    }
    void Got(int n)
    {
        const auto here = reinterpret_cast<uintptr_t>(&n);
        lowest = std::min(lowest, here);
        highest = std::max(highest, here);
        offLoop |= !OnLoop();
        if (n == 1)
            got.push_back(static_cast<char>(byte));
        if (n != 1 || got.size() == want) {
            done.set_value();
            return;
        }
        Next();
    }
};

TEST(QelSocketLoops, ReadsFoundAtOnceCompleteInlineWithoutDeepNesting)
{
    EnsureLoops();
    TcpPair pair = MakeTcpPair();
    std::string burst;
    for (int i = 0; i < 2000; ++i)
        burst.push_back(static_cast<char>('a' + i % 26));
    ASSERT_EQ(send(pair.client.Get(), burst.data(), burst.size(), 0), static_cast<ssize_t>(burst.size()));

    auto chain = std::make_shared<ByteChain>();
    chain->socket = QelSocket::CreateSocket(pair.server.Release(), {}, {});
    chain->want = burst.size();
    auto finished = chain->done.get_future();
    std::this_thread::sleep_for(50ms);  // every byte is there before the first read
    EventLoops::RunOnLoop(chain->socket->SocketHandle(), [chain] { chain->Next(); });
    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(chain->got, burst);
    EXPECT_FALSE(chain->offLoop);
    // Eight nested completions at most: far below what 2000 would take.
    EXPECT_LT(chain->highest - chain->lowest, 64u * 1024u);
    chain->socket->Close();
}

TEST(QelSocketLoops, SendsCompleteOnTheLoopAndASecondWriteWaitsOffTheLoop)
{
    EnsureLoops();
    TcpPair pair = MakeTcpPair();
    auto socket = QelSocket::CreateSocket(pair.server.Release(), {}, {});
    const int fd = socket->SocketHandle();

    // A small send completes inline, inside the call, on the loop.
    std::promise<std::pair<bool, bool>> small;
    EventLoops::RunOnLoop(fd, [&] {
        bool inside = true;
        bool ran = false;
        socket->SendAsync(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("hello"), 5), 5,
                          [&](bool ok) { ran = ok && inside && OnLoop(); });
        inside = false;
        small.set_value({ran, OnLoop()});
    });
    auto smallResult = small.get_future();
    ASSERT_EQ(smallResult.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(smallResult.get(), std::make_pair(true, true));
    char hello[5];
    ASSERT_EQ(recv(pair.client.Get(), hello, 5, MSG_WAITALL), 5);

    // A large send waits for room in the engine; a second send started
    // meanwhile from the loop waits off the loop and goes out after it.
    std::vector<uint8_t> large(8 << 20, 'L');
    const uint8_t tail[] = {'T'};
    std::atomic<int> order{0};
    std::promise<void> both;
    std::atomic<bool> loopFree{false};
    int firstAt = 0;
    int secondAt = 0;
    bool firstOnLoop = false;
    EventLoops::RunOnLoop(fd, [&] {
        socket->SendAsync(large, 10, [&](bool ok) {
            firstAt = ok ? ++order : -1;
            firstOnLoop = OnLoop();
        });
        socket->SendAsync(std::span(tail), 10, [&](bool ok) {
            secondAt = ok ? ++order : -1;
            both.set_value();
        });
    });
    // The loop stays free while the second send waits for the first.
    // (A loaded machine may take a while to run it; the sends' 10 s leave
    // room for half of that.)
    EventLoops::RunOnLoop(fd, [&] { loopFree = true; });
    for (int i = 0; i < 1000 && !loopFree.load(); ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(loopFree.load());
    // A failed send ends the reads below with a time-out, not a hang.
    const timeval patience{20, 0};
    ::setsockopt(pair.client.Get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::vector<char> sink(large.size() + 1);
    size_t read = 0;
    while (read < sink.size()) {
        const ssize_t n = recv(pair.client.Get(), sink.data() + read, sink.size() - read, 0);
        ASSERT_GT(n, 0);
        read += static_cast<size_t>(n);
    }
    ASSERT_EQ(both.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(firstAt, 1);
    EXPECT_EQ(secondAt, 2);
    EXPECT_TRUE(firstOnLoop);
    EXPECT_EQ(sink.back(), 'T');
    socket->Close();
}

TEST(QelSocketLoops, FileRangeGoesOutWholeAndAShortFileFails)
{
    EnsureLoops();
    char path[] = "/tmp/qel-loops-fileXXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    std::string content(300000, 'f');
    for (size_t i = 0; i < content.size(); i += 997)
        content[i] = static_cast<char>('0' + i % 10);
    ASSERT_EQ(write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(file);

    for (const bool shortFile : {false, true}) {
        TcpPair pair = MakeTcpPair();
        auto socket = QelSocket::CreateSocket(pair.server.Release(), {}, {});
        const std::string head = "HEAD\n";
        std::promise<bool> result;
        const int64_t length = shortFile ? int64_t(content.size()) : int64_t(content.size()) - 10;
        EventLoops::RunOnLoop(socket->SocketHandle(), [&] {
            socket->SendFileAsync(std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size()),
                                  std::string(path), 10, length, 10, [&](bool ok) { result.set_value(ok); });
        });
        std::string got;
        std::thread reader([&] {
            char buf[65536];
            for (;;) {
                const ssize_t n = recv(pair.client.Get(), buf, sizeof buf, 0);
                if (n <= 0)
                    return;
                got.append(buf, static_cast<size_t>(n));
                if (got.size() >= head.size() + content.size() - 10)
                    return;
            }
        });
        auto outcome = result.get_future();
        ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(outcome.get(), !shortFile);
        socket->Close();
        reader.join();
        EXPECT_EQ(got, head + content.substr(10, content.size() - 10));
    }
    unlink(path);
}

}  // namespace
