#include "common/AllocatorGiveBack.h"
#include "common/StdioGuard.h"
#include "net/EventLoops.h"
#include "httpd/server/HttpdEntry.h"

int main()
{
    QelCommon::StdioGuard();
    // As many allocator arenas as event loops, shared with the pool
    // threads that come and go.
    QelCommon::AllocatorGiveBack::LimitArenas(QelNetEngine::EventLoops::DefaultCount());
    return QelHttpd::HttpdEntry::Main();
}
