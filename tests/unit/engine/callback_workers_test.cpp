#include "EngineTestSupport.h"

#include <atomic>
#include <dirent.h>
#include <fstream>

using namespace EngineTest;
using namespace std::chrono_literals;

namespace {

// A callback that holds its worker until the test opens the gate.
struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
};

void HoldWorker(int, int, void* udata)
{
    auto* gate = static_cast<Gate*>(udata);
    gate->entered = true;
    const auto deadline = Clock::now() + 5s;
    while (!gate->open.load() && Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
}

std::atomic<int> quickCalls{0};
void CountCall(int, int, void*)
{
    quickCalls.fetch_add(1);
}

int WorkerThreads()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return 0;
    while (dirent* entry = readdir(dir)) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "qel-epoll-work")
            ++count;
    }
    closedir(dir);
    return count;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST(CallbackWorkers, ExtraWorkerStartsWhenCallbacksPileUp)
{
    EnsureEngine();
    if (std::thread::hardware_concurrency() == 0)
        GTEST_SKIP() << "no hardware thread count: only the permanent worker runs";
    std::this_thread::sleep_for(1600ms);  // extra starts are spaced from the pool's set-up

    constexpr int kPileUp = 100;
    std::vector<FdPair> pairs;
    for (int i = 0; i < kPileUp + 3; ++i)
        pairs.push_back(UnixPair());
    Gate first, second;
    quickCalls = 0;
    ASSERT_EQ(QelEpoll_Listen(pairs[0].a.Get(), CanRead, &first, &HoldWorker, 30), 0);
    ASSERT_EQ(QelEpoll_Listen(pairs[1].a.Get(), CanRead, &second, &HoldWorker, 30), 0);
    for (int i = 2; i < kPileUp + 3; ++i)
        ASSERT_EQ(QelEpoll_Listen(pairs[i].a.Get(), CanRead, nullptr, &CountCall, 30), 0);

    // The permanent worker is held by the first callback while two more
    // tasks queue; it then takes both as one list and is held again by the
    // second while many more pile up behind it.
    QelEpoll_Remove(pairs[0].a.Get(), 2);
    ASSERT_TRUE(WaitUntil([&] { return first.entered.load(); }, 3s));
    QelEpoll_Remove(pairs[1].a.Get(), 2);
    QelEpoll_Remove(pairs[2].a.Get(), 2);
    first.open = true;
    ASSERT_TRUE(WaitUntil([&] { return second.entered.load(); }, 3s));
    for (int i = 3; i < kPileUp + 3; ++i)
        QelEpoll_Remove(pairs[i].a.Get(), 2);
    second.open = true;

    ASSERT_TRUE(WaitUntil([] { return quickCalls.load() == kPileUp + 1; }, 5s)) << quickCalls.load();
    EXPECT_GE(WorkerThreads(), 2);
}

}  // namespace
