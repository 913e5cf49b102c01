// Randomised stress of the event pump: several threads place, replace and
// remove waits on thousands of socket pairs while making them ready and
// closing them (descriptor numbers get reused across threads). Every wait
// that was placed must be reported exactly once, on an engine worker.
#include "EngineTestSupport.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <random>

using namespace EngineTest;
using namespace std::chrono_literals;

namespace {

constexpr int kThreads = 4;
constexpr int kPairsPerThread = 48;
constexpr int kOpsPerThread = 4000;
constexpr size_t kMaxWaits = 1 << 16;

struct StressBook {
    std::atomic<uint64_t> nextId{1};
    std::unique_ptr<std::atomic<int>[]> calls = std::make_unique<std::atomic<int>[]>(kMaxWaits);
    // CanRead or CanWrite for a placed wait, 0 when Listen refused it.
    std::unique_ptr<std::atomic<int>[]> kinds = std::make_unique<std::atomic<int>[]>(kMaxWaits);
    std::atomic<int> offWorker{0};
    std::atomic<int> wrongEvent{0};
    std::atomic<bool> chain{true};
    std::atomic<int> pairsCreated{0};
};

StressBook* book = nullptr;

uint64_t Place(int fd, int kind, int timeoutSec);

void OnStressEvent(int fd, int event, void* udata)
{
    const auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(udata));
    if (!OnEngineWorker())
        book->offWorker.fetch_add(1);
    const int kind = book->kinds[id].load();
    if (event != TimeOut && event != CloseOrError && event != kind)
        book->wrongEvent.fetch_add(1);
    book->calls[id].fetch_add(1);
    // Readers place their next wait from inside the callback.
    if (event == CanRead && id % 4 == 0 && book->chain.load())
        Place(fd, CanRead, 1);
}

uint64_t Place(int fd, int kind, int timeoutSec)
{
    const uint64_t id = book->nextId.fetch_add(1);
    if (id >= kMaxWaits)
        return 0;
    book->kinds[id].store(kind);
    if (QelEpoll_Listen(fd, kind, reinterpret_cast<void*>(static_cast<uintptr_t>(id)), &OnStressEvent,
                        timeoutSec) != 0)
        book->kinds[id].store(0);
    return id;
}

void StuffSendBuffer(int fd)
{
    static const std::string chunk(65536, 's');
    for (int i = 0; i < 64; ++i)
        if (send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) <= 0)
            return;
}

void StressThread(unsigned seed)
{
    pthread_setname_np(pthread_self(), "engine-stress");
    std::mt19937 random(seed);
    std::vector<FdPair> pairs;
    for (int i = 0; i < kPairsPerThread; ++i) {
        pairs.push_back(UnixPair());
        book->pairsCreated.fetch_add(1);
    }
    auto renew = [&](FdPair& pair) {
        // Close, with or without removing first; the number is reused.
        if (random() % 2)
            QelEpoll_Remove(pair.a.Get(), 2);
        pair = UnixPair();
        book->pairsCreated.fetch_add(1);
    };
    for (int op = 0; op < kOpsPerThread; ++op) {
        FdPair& pair = pairs[random() % pairs.size()];
        const int fd = pair.a.Get();
        const bool hungUp = !pair.b.Valid();  // stays so for a few operations
        const unsigned roll = random() % 100;
        if (roll < 28) {
            Place(fd, CanRead, 1 + static_cast<int>(random() % 2));
        } else if (roll < 42) {
            Place(fd, CanWrite, 1 + static_cast<int>(random() % 2));
        } else if (roll < 56) {
            if (!hungUp)
                (void)!write(pair.b.Get(), "r", 1);
        } else if (roll < 64) {
            Drain(fd);
        } else if (roll < 74) {
            QelEpoll_Remove(fd, 2);
        } else if (roll < 79) {
            StuffSendBuffer(fd);
        } else if (roll < 84) {
            if (!hungUp)
                Drain(pair.b.Get());
        } else if (roll < 88) {
            pair.b.Reset();  // the engine sees a hang-up
        } else {
            renew(pair);
        }
    }
    for (FdPair& pair : pairs)
        QelEpoll_Remove(pair.a.Get(), 2);
}

TEST(EngineStress, EveryWaitIsReportedExactlyOnceOnAWorker)
{
    EnsureEngine();
    static StressBook storage;  // outlives any late callback
    book = &storage;

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(StressThread, 1234u + static_cast<unsigned>(t));
    for (std::thread& t : threads)
        t.join();
    book->chain.store(false);

    const uint64_t placedEnd = std::min<uint64_t>(book->nextId.load(), kMaxWaits);
    auto unreported = [&] {
        uint64_t missing = 0;
        const uint64_t end = std::min<uint64_t>(book->nextId.load(), kMaxWaits);
        for (uint64_t id = 1; id < end; ++id)
            if (book->kinds[id].load() != 0 && book->calls[id].load() == 0)
                ++missing;
        return missing;
    };
    // Waits on closed descriptors end by time-out: within three ticks.
    const auto deadline = Clock::now() + 8s;
    while (unreported() != 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(300ms);  // a second report would show by now

    EXPECT_EQ(unreported(), 0u);
    uint64_t placed = 0, twice = 0, refusedButReported = 0;
    const uint64_t end = std::min<uint64_t>(book->nextId.load(), kMaxWaits);
    for (uint64_t id = 1; id < end; ++id) {
        const int calls = book->calls[id].load();
        if (book->kinds[id].load() == 0) {
            refusedButReported += calls != 0;
            continue;
        }
        ++placed;
        twice += calls > 1;
    }
    std::printf("waits placed %llu, socket pairs %d\n", static_cast<unsigned long long>(placed),
                book->pairsCreated.load());
    EXPECT_LT(placedEnd, kMaxWaits) << "raise kMaxWaits";
    EXPECT_GT(placed, 5000u);
    EXPECT_GE(book->pairsCreated.load(), 1000);
    EXPECT_EQ(twice, 0u);
    EXPECT_EQ(refusedButReported, 0u);
    EXPECT_EQ(book->offWorker.load(), 0);
    EXPECT_EQ(book->wrongEvent.load(), 0);
}

}  // namespace
