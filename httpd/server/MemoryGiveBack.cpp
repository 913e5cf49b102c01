#include "httpd/server/MemoryGiveBack.h"

#include "common/AllocatorGiveBack.h"
#include "common/ThreadPool.h"
#include "httpd/memory/MemoryPools.h"
#include "net/NetCore.h"

#include <cstddef>
#include <utility>

namespace QelHttpd {

void MemoryGiveBack::Tick()
{
    static QelCommon::AllocatorGiveBack allocator;
    static std::size_t lastThreads = 0;
    const std::size_t threads = QelCommon::ThreadPool::ThreadCount();
    // Pool threads that ended after a load left their caches to the allocator.
    const bool threadsEnded = threads < std::exchange(lastThreads, threads);
    const bool dropped = ReqMemoryPool::TrimIdle() + RespMemoryPool::TrimIdle() > 0;
    allocator.Pass(QelNetEngine::NetCore::SocketConnectionCount() > 0, dropped || threadsEnded);
}

}  // namespace QelHttpd
