// The TCP connect awaited on the engine's loops: a connect that ends later
// completes on a loop thread; a refused one and one that never ends (a
// listener whose queue is full drops the hand-shake) report their errors,
// the latter after its time-out; the calling thread never waits.
#include "net/AsyncConnect.h"
#include "net/EventLoops.h"
#include "unit/net/NetTestSupport.h"
#include "unit/net/loops/LoopsSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <vector>

namespace {

using namespace NetTest;
using QelCommon::UniqueFd;
using QelNetEngine::AsyncConnect;
using QelNetEngine::EventLoops;
using Clock = std::chrono::steady_clock;

struct Outcome {
    bool Connected = false;
    int Error = 0;
    bool OnLoop = false;
    bool Inline = false;
};

Outcome ConnectTo(uint16_t port, int timeoutMsec)
{
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    const auto caller = pthread_self();
    AsyncConnect::Tcp("127.0.0.1", port, timeoutMsec, {}, [promise, caller](UniqueFd fd, int error) {
        Outcome out;
        out.Connected = static_cast<bool>(fd);
        out.Error = error;
        out.OnLoop = EventLoops::OnLoopThread();
        out.Inline = pthread_equal(pthread_self(), caller) != 0;
        promise->set_value(out);
    });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
}

uint16_t PortOfListener(int fd)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

UniqueFd Listener(int backlog)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd.Get(), backlog), 0);
    return fd;
}

// A queue of one that nobody accepts from: once it is full the listener
// drops further hand-shakes, so a connect stays under way.
std::vector<UniqueFd> FillQueue(uint16_t port)
{
    std::vector<UniqueFd> fillers;
    for (int i = 0; i < 4; ++i) {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(std::move(fd));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return fillers;
}

TEST(AsyncConnectLoops, ConnectsAndCompletesOnALoopOrAtOnce)
{
    EnsureLoops();
    const UniqueFd listener = Listener(16);
    const Outcome out = ConnectTo(PortOfListener(listener.Get()), 2000);
    EXPECT_TRUE(out.Connected);
    EXPECT_EQ(out.Error, 0);
    EXPECT_TRUE(out.OnLoop || out.Inline);
}

TEST(AsyncConnectLoops, RefusedReportsItsError)
{
    EnsureLoops();
    uint16_t port;
    {
        const UniqueFd gone = Listener(1);
        port = PortOfListener(gone.Get());
    }
    const Outcome out = ConnectTo(port, 2000);
    EXPECT_FALSE(out.Connected);
    EXPECT_EQ(out.Error, ECONNREFUSED);
}

TEST(AsyncConnectLoops, AConnectThatNeverEndsTimesOut)
{
    EnsureLoops();
    const UniqueFd listener = Listener(0);
    const uint16_t port = PortOfListener(listener.Get());
    const std::vector<UniqueFd> fillers = FillQueue(port);
    const auto start = Clock::now();
    const Outcome out = ConnectTo(port, 1000);
    const auto took = Clock::now() - start;
    EXPECT_FALSE(out.Connected);
    EXPECT_EQ(out.Error, ETIMEDOUT);
    EXPECT_TRUE(out.OnLoop);
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(4000));
}

// Started on a loop, the new connection belongs to that loop whatever its
// number: the connect's completion, and everything of it after, runs
// there.
TEST(AsyncConnectLoops, AConnectionStartedOnALoopBelongsToThatLoop)
{
    EnsureLoops();
    const UniqueFd open = Listener(16);
    const UniqueFd full = Listener(0);
    const std::vector<UniqueFd> fillers = FillQueue(PortOfListener(full.Get()));
    for (int loop = 0; loop < 3; ++loop) {
        // Accepted at once, and a connect that waits until it times out.
        for (const int listener : {open.Get(), full.Get()}) {
            const uint16_t port = PortOfListener(listener);
            const int timeoutMsec = 1000;
            struct Seen {
                int StartedOn = -1;
                int DoneOn = -1;
                bool Owned = false;
                int Error = 0;
            };
            auto promise = std::make_shared<std::promise<Seen>>();
            auto future = promise->get_future();
            // Numbers 0-2 stay on their own loops: each step runs on loop `loop`.
            EventLoops::RunOnLoop(loop, [promise, port, timeoutMsec] {
                const int startedOn = EventLoops::CurrentLoop();
                AsyncConnect::Tcp("127.0.0.1", port, timeoutMsec, {},
                                  [promise, startedOn](UniqueFd fd, int error) {
                                      Seen seen{startedOn, EventLoops::CurrentLoop(), false, error};
                                      if (fd) {
                                          seen.Owned = EventLoops::OnLoopOf(fd.Get());
                                          EventLoops::ForgetClosing(fd.Get());
                                      }
                                      promise->set_value(seen);
                                  });
            });
            ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            const Seen seen = future.get();
            EXPECT_EQ(seen.StartedOn, loop);
            EXPECT_EQ(seen.DoneOn, loop);
            if (seen.Error == 0)
                EXPECT_TRUE(seen.Owned) << "loop " << loop;
            else
                EXPECT_EQ(seen.Error, ETIMEDOUT);
        }
    }
}

}  // namespace
