/*
 * Holds one process-wide pool for each direction, with arrays of 16384 bytes for requests and
 * 32768 for responses, each built on first use. Spans handed out return their array to the pool
 * they came from.
 */
#include "httpd/memory/MemoryPools.h"

#include "engine/Immortal.h"
#include "httpd/memory/ArrayPool.h"

#include <utility>

namespace QelHttpd {

namespace {

// Never destroyed: request threads may still return buffers while the
// process exits.
ArrayPool& RequestArrays()
{
    static QelEpollEngine::Immortal<ArrayPool> pool(ReqMemoryPool::ArraySize);
    return *pool;
}

ArrayPool& ResponseArrays()
{
    static QelEpollEngine::Immortal<ArrayPool> pool(RespMemoryPool::ArraySize);
    return *pool;
}

}  // namespace

// The span keeps a bare pointer to the pool, which holds because the pool is never destroyed.
MemSpan ReqMemoryPool::Alloc() { return MemSpan(RequestArrays().Take(), &RequestArrays()); }
bool ReqMemoryPool::Free(std::vector<uint8_t> array) { return RequestArrays().Give(std::move(array)); }
int64_t ReqMemoryPool::IdleCount() noexcept { return RequestArrays().IdleCount(); }
int64_t ReqMemoryPool::TrimIdle() { return RequestArrays().TrimIdle(); }

MemSpan RespMemoryPool::Alloc() { return MemSpan(ResponseArrays().Take(), &ResponseArrays()); }
// The size check keeps the pools apart: a request array offered here is refused and freed.
bool RespMemoryPool::Free(std::vector<uint8_t> array) { return ResponseArrays().Give(std::move(array)); }
int64_t RespMemoryPool::IdleCount() noexcept { return ResponseArrays().IdleCount(); }
int64_t RespMemoryPool::TrimIdle() { return ResponseArrays().TrimIdle(); }

}  // namespace QelHttpd
