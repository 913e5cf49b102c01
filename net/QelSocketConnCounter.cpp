/*
 * Keeps process-wide connection counts per address id in a table of separately locked buckets,
 * beside two atomic totals. Add and Del pick the bucket from the id, scan its list under its lock
 * and move the connection total in the same step. The held total is independent of the table and
 * takes no lock.
 */
#include "net/QelSocketConnCounter.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace QelNetEngine::Sockets {

namespace {

struct IpNode {
    uint64_t IpNumber = 0;
    int Count = 0;
};

// One lock per bucket; a node exists while its address has a connection.
struct Bucket {
    std::mutex lock;
    std::vector<IpNode> nodes;
};

struct CounterState {
    std::array<Bucket, QelSocketConnCounter::kBuckets> buckets;
    std::atomic<int> count{0};
    std::atomic<int> held{0};
};

// Never destroyed: connections may close while the process ends.
CounterState& State()
{
    static CounterState* const state = std::make_unique<CounterState>().release();
    return *state;
}

// Different ids can share a bucket: 3 and 8195 both give 3, so callers still compare the whole id.
Bucket& BucketOf(uint64_t ip) { return State().buckets[ip % QelSocketConnCounter::kBuckets]; }

// SetCount can put the total below the sum of the nodes, so decrements stop at zero. A failed
// exchange reloads current, and the loop tests the fresh value again.
void DecrementNotBelowZero(std::atomic<int>& value) noexcept
{
    int current = value.load();
    while (current > 0 && !value.compare_exchange_weak(current, current - 1)) {
    }
}

}  // namespace

void QelSocketConnCounter::Add(uint64_t ipNumber)
{
    Bucket& bucket = BucketOf(ipNumber);
    std::lock_guard lock(bucket.lock);
    State().count.fetch_add(1);
    for (IpNode& node : bucket.nodes) {
        if (node.IpNumber == ipNumber) {
            ++node.Count;
            return;
        }
    }
    bucket.nodes.push_back(IpNode{ipNumber, 1});
}

void QelSocketConnCounter::Del(uint64_t ipNumber)
{
    if (ipNumber == 0)
        return;
    Bucket& bucket = BucketOf(ipNumber);
    std::lock_guard lock(bucket.lock);
    for (auto it = bucket.nodes.begin(); it != bucket.nodes.end(); ++it) {
        if (it->IpNumber != ipNumber)
            continue;
        if (it->Count > 0)
            --it->Count;
        DecrementNotBelowZero(State().count);
        // Dropping the node at zero keeps the list as long as its live addresses; erase
        // invalidates the iterator, so the loop must end here.
        if (it->Count == 0)
            bucket.nodes.erase(it);
        return;
    }
}

int QelSocketConnCounter::GetConnections(uint64_t numIpaddr)
{
    Bucket& bucket = BucketOf(numIpaddr);
    std::lock_guard lock(bucket.lock);
    for (const IpNode& node : bucket.nodes)
        if (node.IpNumber == numIpaddr)
            return node.Count;
    return 0;
}

int QelSocketConnCounter::Count() noexcept { return State().count.load(); }

void QelSocketConnCounter::SetCount(int value) noexcept { State().count.store(value); }

int QelSocketConnCounter::Held() noexcept { return State().held.load(std::memory_order_relaxed); }

void QelSocketConnCounter::AddHeld() noexcept { State().held.fetch_add(1, std::memory_order_relaxed); }

void QelSocketConnCounter::DelHeld() noexcept { State().held.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace QelNetEngine::Sockets
