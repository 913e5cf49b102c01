#include "EngineTestSupport.h"

#include <atomic>

using namespace EngineTest;
using namespace std::chrono_literals;

namespace {

// The accept callback has no user data: the tests share these.
std::atomic<int> acceptedCount{0};
std::atomic<int> connEvents{0};
std::atomic<int> errorEvents{0};
std::atomic<int> eventsOffWorker{0};
std::atomic<int> expectedListener{-1};
std::atomic<int> wrongListener{0};

void AcceptAll(int listenFd, int event)
{
    if (!OnEngineWorker())
        eventsOffWorker.fetch_add(1);
    if (listenFd != expectedListener.load())
        wrongListener.fetch_add(1);
    if (event == QEL_ACCEPT_EVENT_ERROR) {
        errorEvents.fetch_add(1);
        return;
    }
    connEvents.fetch_add(1);
    for (int i = 0; i < 10000; ++i) {
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK);
        if (fd < 0)
            return;
        close(fd);
        acceptedCount.fetch_add(1);
    }
}

void ResetCounters(int listenFd)
{
    acceptedCount = 0;
    connEvents = 0;
    errorEvents = 0;
    eventsOffWorker = 0;
    wrongListener = 0;
    expectedListener = listenFd;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class AcceptPump : public ::testing::Test {
protected:
    void SetUp() override
    {
        EnsureEngine();
        Qel_Accept_Init();
    }
};

TEST_F(AcceptPump, ReportsABurstOfConnections)
{
    UniqueFd listener = Listener();
    ResetCounters(listener.Get());
    ASSERT_EQ(Qel_Accept_Add(listener.Get(), &AcceptAll), 0);
    errno = 0;
    EXPECT_EQ(Qel_Accept_Add(listener.Get(), &AcceptAll), -1);
    EXPECT_EQ(errno, EEXIST);

    constexpr int kClients = 200;
    std::vector<UniqueFd> clients;
    for (int i = 0; i < kClients; ++i)
        clients.push_back(ConnectTo(PortOf(listener.Get())));
    EXPECT_TRUE(WaitUntil([] { return acceptedCount.load() >= kClients; }, 5s)) << acceptedCount.load();
    // A second burst after the first was taken: the wait was placed again.
    for (int i = 0; i < kClients; ++i)
        clients.push_back(ConnectTo(PortOf(listener.Get())));
    EXPECT_TRUE(WaitUntil([] { return acceptedCount.load() >= 2 * kClients; }, 5s)) << acceptedCount.load();

    Qel_Accept_Remove(listener.Get());
    std::this_thread::sleep_for(100ms);
    const int connAfterRemove = connEvents.load();
    clients.push_back(ConnectTo(PortOf(listener.Get())));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(connEvents.load(), connAfterRemove);  // removed: no more events
    EXPECT_EQ(acceptedCount.load(), 2 * kClients);
    EXPECT_EQ(errorEvents.load(), 0);
    EXPECT_EQ(eventsOffWorker.load(), 0);
    EXPECT_EQ(wrongListener.load(), 0);
}

TEST_F(AcceptPump, ReaddedDescriptorIsNotDisplacedByTheOldCancellation)
{
    // A site reload: remove, close, and a new listener gets the same number
    // and is added before the removed one's cancellation is delivered.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        UniqueFd old = Listener();
        const int number = old.Get();
        ResetCounters(number);
        ASSERT_EQ(Qel_Accept_Add(number, &AcceptAll), 0);
        Qel_Accept_Remove(number);
        old.Reset();
        UniqueFd fresh = Listener();
        ASSERT_EQ(fresh.Get(), number);
        ASSERT_EQ(Qel_Accept_Add(number, &AcceptAll), 0);
        std::this_thread::sleep_for(20ms);  // the cancellation has been delivered

        UniqueFd client = ConnectTo(PortOf(fresh.Get()));
        EXPECT_TRUE(WaitUntil([] { return acceptedCount.load() >= 1; }, 3s));
        EXPECT_EQ(errorEvents.load(), 0);
        Qel_Accept_Remove(number);
        std::this_thread::sleep_for(20ms);
    }
}

TEST_F(AcceptPump, ListenerThatFailsIsReportedOnceAndUnregistered)
{
    // A descriptor that is not open cannot be watched.
    UniqueFd listener = Listener();
    const int number = listener.Get();
    listener.Reset();
    ResetCounters(number);
    errno = 0;
    EXPECT_EQ(Qel_Accept_Add(number, &AcceptAll), -1);
    EXPECT_EQ(errno, EBADF);
    // The failed add left nothing behind: the number can be added again.
    UniqueFd fresh = Listener();
    ASSERT_EQ(fresh.Get(), number);
    ASSERT_EQ(Qel_Accept_Add(number, &AcceptAll), 0);
    // Shutting the listener down makes epoll report a hang-up: one error event.
    shutdown(fresh.Get(), SHUT_RDWR);
    EXPECT_TRUE(WaitUntil([] { return errorEvents.load() >= 1; }, 3s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(errorEvents.load(), 1);
    errno = 0;
    EXPECT_EQ(Qel_Accept_Add(number, &AcceptAll), 0);  // it was unregistered
    Qel_Accept_Remove(number);
}

}  // namespace
