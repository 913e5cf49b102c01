// The engine's inline multi-loop mode: descriptors belong to one loop,
// callbacks run on that loop's thread, and under random waits (one-shot and
// edge-armed), removals, writes and closes from many threads every wait
// ends exactly once.
#include "unit/engine/loops/LoopsEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using LoopsTest::EnsureLoops;
using LoopsTest::kLoops;
using LoopsTest::OnLoopThread;

// One wait or write: the engine must end it exactly once, on the loop that
// owns its descriptor.
struct Token {
    int fd = -1;
    std::atomic<int> ends{0};
    std::atomic<bool> wrongThread{false};
    bool expected = true;  // false when the engine refused the wait
};

struct Ledger {
    std::mutex lock;
    std::deque<Token> tokens;
    std::atomic<int> outstanding{0};

    Token* New(int fd)
    {
        std::lock_guard guard(lock);
        Token& token = tokens.emplace_back();
        token.fd = fd;
        outstanding.fetch_add(1);
        return &token;
    }
    void Refused(Token* token)
    {
        token->expected = false;
        outstanding.fetch_sub(1);
    }
};

Ledger* g_ledger = nullptr;

void End(Token* token, int fd)
{
    if (!OnLoopThread() || QelEpoll_CurrentLoop() != fd % kLoops || token->fd != fd)
        token->wrongThread = true;
    if (token->ends.fetch_add(1) == 0)
        g_ledger->outstanding.fetch_sub(1);
}

void OnWait(int fd, int /*event*/, void* udata) { End(static_cast<Token*>(udata), fd); }
void OnWrite(int fd, int /*result*/, void* udata) { End(static_cast<Token*>(udata), fd); }

void Listen(int fd, int kind, int timeout)
{
    Token* token = g_ledger->New(fd);
    if (QelEpoll_Listen(fd, kind, token, &OnWait, timeout) != 0)
        g_ledger->Refused(token);
}

// A callback that empties the socket and waits again from the loop thread,
// as a connection does: one-shot, or edge-armed like a plain reader.
template <bool Edge>
void OnWaitAgain(int fd, int event, void* udata)
{
    End(static_cast<Token*>(udata), fd);
    if (event == CanRead) {
        char buf[256];
        while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        Token* token = g_ledger->New(fd);
        const int placed =
            Edge ? QelEpoll_ListenEdge(fd, token, &OnWait, 30, 0) : QelEpoll_Listen(fd, CanRead, token, &OnWait, 30);
        if (placed != 0)
            g_ledger->Refused(token);
    }
}

TEST(Loops, ModeIsFixedAtInitAndCallbacksRunOnTheOwningLoop)
{
    EnsureLoops();
    EXPECT_EQ(QelEpoll_LoopCount(), kLoops);
    errno = 0;
    EXPECT_EQ(QelEpoll_UseLoops(2), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(QelEpoll_CurrentLoop(), -1);

    Ledger ledger;
    g_ledger = &ledger;
    std::vector<int> fds;
    for (int i = 0; i < 2 * kLoops; ++i) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
        fds.push_back(pair[0]);
        fds.push_back(pair[1]);
        Listen(pair[0], CanRead, 30);
        ASSERT_EQ(send(pair[1], "x", 1, MSG_NOSIGNAL), 1);
        // Steps posted to a loop run there (End checks the thread), not on
        // the caller's thread.
        Token* token = ledger.New(pair[0]);
        ASSERT_EQ(QelEpoll_RunOnLoop(
                      pair[0], [](void* arg) { End(static_cast<Token*>(arg), static_cast<Token*>(arg)->fd); }, token),
                  0);
    }
    for (int i = 0; i < 300 && ledger.outstanding.load() > 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ledger.outstanding.load(), 0);
    for (const Token& token : ledger.tokens) {
        EXPECT_EQ(token.ends.load(), 1) << "fd " << token.fd;
        EXPECT_FALSE(token.wrongThread.load()) << "fd " << token.fd;
    }
    for (int fd : fds)
        close(fd);
    errno = 0;
    EXPECT_EQ(QelEpoll_RunOnLoop(-1, [](void*) {}, nullptr), -1);
    EXPECT_EQ(errno, EBADF);
    g_ledger = nullptr;
}

TEST(LoopsStress, EveryWaitEndsExactlyOnceAcrossLoops)
{
    EnsureLoops();
    Ledger ledger;
    g_ledger = &ledger;

    constexpr int kSlots = 48;
    struct Slot {
        std::mutex lock;
        int a = -1;
        int b = -1;
    };
    std::vector<Slot> slots(kSlots);
    auto open = [](Slot& slot) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) == 0) {
            slot.a = pair[0];
            slot.b = pair[1];
        }
    };
    for (Slot& slot : slots)
        open(slot);

    static const char payload[512] = {};
    std::atomic<bool> stop{false};
    std::mutex retiredLock;
    std::vector<int> retired;
    auto worker = [&](unsigned seed) {
        std::mt19937 random(seed);
        for (int op = 0; op < 4000 && !stop.load(); ++op) {
            Slot& slot = slots[random() % kSlots];
            std::lock_guard guard(slot.lock);
            if (slot.a < 0)
                continue;
            switch (random() % 9) {
            case 0:
            case 1: {  // a read wait, one-shot or edge-armed, that may wait again from its loop
                Token* token = ledger.New(slot.a);
                const QelEpoll_Event_Callback callbacks[] = {&OnWait, &OnWaitAgain<false>, &OnWaitAgain<true>};
                const QelEpoll_Event_Callback cb = callbacks[random() % 3];
                const int placed = random() % 2 ? QelEpoll_Listen(slot.a, CanRead, token, cb, 30)
                                                : QelEpoll_ListenEdge(slot.a, token, cb, 30, random() % 4 == 0);
                if (placed != 0)
                    ledger.Refused(token);
                break;
            }
            case 2:  // a write wait, or one that times out soon
                Listen(slot.b, random() % 4 == 0 ? CanRead : CanWrite, random() % 3 == 0 ? -1 : 30);
                break;
            case 3:
                (void)!send(slot.b, payload, 1 + random() % sizeof payload, MSG_NOSIGNAL | MSG_DONTWAIT);
                break;
            case 4: {  // the engine writer, on either end
                Token* token = ledger.New(slot.b);
                Qel_Tcp_WriteByteAsync(slot.b, payload, 1 + random() % sizeof payload, nullptr, 0, token, &OnWrite,
                                       5);
                break;
            }
            case 5:
                QelEpoll_Remove(random() % 2 ? slot.a : slot.b, 2);
                break;
            case 6:  // the peer goes: pending waits end with its hang-up
                shutdown(slot.b, SHUT_RDWR);
                break;
            default: {  // retire the pair and open another; removals end the waits
                QelEpoll_Remove(slot.a, 2);
                QelEpoll_Remove(slot.b, 2);
                shutdown(slot.a, SHUT_RDWR);
                // A callback may still hold the numbers: closed at the end.
                std::lock_guard retiredGuard(retiredLock);
                if (retired.size() >= 400)
                    break;
                retired.push_back(slot.a);
                retired.push_back(slot.b);
                open(slot);
                break;
            }
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 6; ++i)
        threads.emplace_back(worker, 1234u + i);
    std::this_thread::sleep_for(1500ms);
    stop = true;
    for (auto& thread : threads)
        thread.join();

    // What is still waiting ends with a removal.
    for (Slot& slot : slots) {
        std::lock_guard guard(slot.lock);
        QelEpoll_Remove(slot.a, 2);
        QelEpoll_Remove(slot.b, 2);
    }
    for (int i = 0; i < 1000 && ledger.outstanding.load() > 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ledger.outstanding.load(), 0);
    size_t checked = 0;
    {
        std::lock_guard guard(ledger.lock);
        for (const Token& token : ledger.tokens) {
            ++checked;
            EXPECT_EQ(token.ends.load(), token.expected ? 1 : 0) << "fd " << token.fd;
            EXPECT_FALSE(token.wrongThread.load()) << "fd " << token.fd;
        }
    }
    EXPECT_GT(checked, 1000u);
    for (Slot& slot : slots) {
        close(slot.a);
        close(slot.b);
    }
    for (int fd : retired)
        close(fd);
    g_ledger = nullptr;
}

}  // namespace
