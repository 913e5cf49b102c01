#include "httpd/server/MemoryGiveBack.h"

#include "common/AllocatorGiveBack.h"
#include "httpd/memory/MemoryPools.h"
#include "net/NetCore.h"

namespace QelHttpd {

void MemoryGiveBack::Tick()
{
    static QelCommon::AllocatorGiveBack allocator;
    const bool dropped = ReqMemoryPool::TrimIdle() + RespMemoryPool::TrimIdle() > 0;
    allocator.Pass(QelNetEngine::NetCore::SocketConnectionCount() > 0, dropped);
}

}  // namespace QelHttpd
