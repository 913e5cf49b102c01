// Plain QelSocket reads on the loops wait on one edge-armed registration:
// a conversation of short reads keeps it, and a connection that reuses a
// closed one's descriptor number inherits nothing of it, whichever way the
// old one was closed.
#include "net/LingeringClose.h"
#include "net/QelSocket.h"
#include "support/EpollRegistrations.h"
#include "unit/net/SocketTestSupport.h"
#include "unit/net/loops/LoopsSupport.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <sys/resource.h>

namespace {

using namespace NetTest;
using QelNetEngine::Sockets::LingeringClose;
using TestSupport::RegisteredMask;

constexpr uint32_t kOneShot = 0x40000000;
constexpr uint32_t kEdgeTriggered = 0x80000000;

double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One read of up to 64 bytes; its result, or nothing within `limit`.
std::optional<int> ReadOnce(const std::shared_ptr<QelSocket>& socket, std::chrono::milliseconds limit,
                            std::string* got = nullptr)
{
    auto buffer = std::make_shared<std::vector<uint8_t>>(64);
    auto result = std::make_shared<std::promise<int>>();
    auto future = result->get_future();
    socket->RecvAsync(*buffer, 10, [buffer, result](int n) { result->set_value(n); });
    if (future.wait_for(limit) != std::future_status::ready)
        return std::nullopt;
    const int n = future.get();
    if (got && n > 0)
        got->assign(buffer->begin(), buffer->begin() + n);
    return n;
}

bool WaitClosed(int number)
{
    for (int i = 0; i < 250; ++i) {
        if (fcntl(number, F_GETFD) == -1)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

bool WaitNoneLingering()
{
    for (int i = 0; i < 250 && LingeringClose::Count() != 0; ++i)
        std::this_thread::sleep_for(20ms);
    return LingeringClose::Count() == 0;
}

TEST(EdgeReadsLoops, AConversationOfShortReadsKeepsOneArmedRegistration)
{
    EnsureLoops();
    TcpPair pair = MakeTcpPair();
    const int fd = pair.server.Get();
    auto echo = std::make_shared<Echo>(Wrap(std::move(pair.server)));
    echo->Start();
    for (int round = 0; round < 300; ++round) {
        const std::string message = "message " + std::to_string(round);
        ASSERT_EQ(send(pair.client.Get(), message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));
        const auto back = ReadUpTo(pair.client.Get(), message.size());
        ASSERT_EQ(std::string(back.begin(), back.end()), message) << "round " << round;
        if (round % 50 == 0)
            std::this_thread::sleep_for(20ms);  // the next message finds the wait placed
        const std::optional<uint32_t> mask = RegisteredMask(fd);
        ASSERT_TRUE(mask.has_value()) << "round " << round;
        EXPECT_EQ(*mask & (kEdgeTriggered | kOneShot), kEdgeTriggered) << "round " << round;
    }
    pair.client.Reset();
    ASSERT_TRUE(echo->Ends().WaitFor(1, 5s));
    EXPECT_EQ(echo->Ends().Snapshot()[0], -1);  // the client's end of stream
}

TEST(EdgeReadsLoops, ANewConnectionOnAClosedOnesNumberInheritsNothing)
{
    EnsureLoops();
    enum class Close { Deferred, Abortive, Lingering };
    struct Case {
        const char* what;
        Close close;
    };
    const Case cases[] = {
        {"deferred close", Close::Deferred},
        {"abortive close", Close::Abortive},
        {"lingering close", Close::Lingering},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TcpPair old = MakeTcpPair();
        const int number = old.server.Get();
        auto socket = Wrap(std::move(old.server));
        ASSERT_EQ(send(old.client.Get(), "a", 1, 0), 1);
        ASSERT_EQ(ReadOnce(socket, 5s), 1);
        // What comes now finds no read pending: it is kept for the next one.
        ASSERT_EQ(send(old.client.Get(), "unread", 6, 0), 6);
        std::this_thread::sleep_for(50ms);

        if (c.close == Close::Abortive) {
            socket->CloseAbortive();
        } else {
            socket->LingerOnClose(c.close == Close::Lingering);
            socket->Close();
        }
        if (c.close == Close::Lingering) {
            // Lingering, it reads what comes and neither spins on the
            // half-closed socket nor ends before the peer does.
            const double cpuBefore = CpuSeconds();
            std::this_thread::sleep_for(600ms);
            EXPECT_LT(CpuSeconds() - cpuBefore, 0.3);
            EXPECT_EQ(LingeringClose::Count(), 1);
            ASSERT_EQ(send(old.client.Get(), "more", 4, MSG_NOSIGNAL), 4);
            ASSERT_EQ(shutdown(old.client.Get(), SHUT_WR), 0);
            EXPECT_TRUE(WaitNoneLingering());
        } else {
            shutdown(old.client.Get(), SHUT_WR);  // after a reset it may fail
        }
        socket.reset();
        ASSERT_TRUE(WaitClosed(number));

        TcpPair next = MakeTcpPair();
        if (next.client.Get() == number)  // the client is not the one to land there
            next.client = UniqueFd(fcntl(number, F_DUPFD_CLOEXEC, number + 1));
        if (next.server.Get() != number) {
            ASSERT_EQ(dup2(next.server.Get(), number), number);
            next.server.Reset(number);
        }
        auto reused = Wrap(std::move(next.server));
        auto buffer = std::make_shared<std::vector<uint8_t>>(64);
        auto result = std::make_shared<std::promise<int>>();
        auto future = result->get_future();
        reused->RecvAsync(*buffer, 10, [buffer, result](int n) { result->set_value(n); });
        EXPECT_EQ(future.wait_for(300ms), std::future_status::timeout) << "ended by the old connection's end";
        ASSERT_EQ(send(next.client.Get(), "new", 3, 0), 3);
        ASSERT_EQ(future.wait_for(5s), std::future_status::ready) << "the new connection is not watched";
        EXPECT_EQ(future.get(), 3);
        EXPECT_EQ(std::string(buffer->begin(), buffer->begin() + 3), "new");
        std::string got;
        ASSERT_EQ(send(next.client.Get(), "again", 5, 0), 5);
        EXPECT_EQ(ReadOnce(reused, 5s, &got), 5);
        EXPECT_EQ(got, "again");
        reused->Close();
    }
}

}  // namespace
