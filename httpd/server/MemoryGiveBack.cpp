#include "httpd/server/MemoryGiveBack.h"

#include "httpd/memory/MemoryPools.h"
#include "net/NetCore.h"

#include <malloc.h>

namespace QelHttpd {

namespace {

// Something was freed since the allocator last gave memory back.
bool g_freedSinceGiveBack = false;

}  // namespace

void MemoryGiveBack::Tick()
{
    if (ReqMemoryPool::TrimIdle() + RespMemoryPool::TrimIdle() > 0)
        g_freedSinceGiveBack = true;
    if (QelNetEngine::NetCore::SocketConnectionCount() > 0) {
        g_freedSinceGiveBack = true;  // what these connections hold is freed when they end
        return;
    }
    if (!g_freedSinceGiveBack)
        return;
    g_freedSinceGiveBack = false;
    ::malloc_trim(0);
}

}  // namespace QelHttpd
