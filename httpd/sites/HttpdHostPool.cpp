#include "httpd/sites/HttpdHostPool.h"

#include "common/LibSslHelper.h"
#include "engine/Immortal.h"
#include "httpd/base/KeyedHash.h"
#include "httpd/base/TimeHelper.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace QelHttpd {

namespace {

using Table = std::vector<SitePtr>;

// The lookup key as its four values, so no host or path text can pose as
// another combination.
struct KeyView {
    std::string_view host;
    int port;
    std::string_view path;
    int64_t local;
};

struct Key {
    std::string host;
    int port;
    std::string path;
    int64_t local;
    KeyView View() const { return {host, port, path, local}; }
};

struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const KeyView& k) const noexcept
    {
        KeyedHash h = KeyedHash::ProcessSeed();
        h.AddU64(k.host.size());
        h.Add(k.host);
        h.AddU64(k.path.size());
        h.Add(k.path);
        h.AddU64(static_cast<uint64_t>(static_cast<uint32_t>(k.port)));
        h.AddU64(static_cast<uint64_t>(k.local));
        return static_cast<std::size_t>(h.Finish());
    }
    std::size_t operator()(const Key& k) const noexcept { return (*this)(k.View()); }
};

struct KeyEq {
    using is_transparent = void;
    static bool Same(const KeyView& a, const KeyView& b)
    {
        return a.port == b.port && a.local == b.local && a.host == b.host && a.path == b.path;
    }
    bool operator()(const Key& a, const Key& b) const { return Same(a.View(), b.View()); }
    bool operator()(const KeyView& a, const Key& b) const { return Same(a, b.View()); }
    bool operator()(const Key& a, const KeyView& b) const { return Same(a.View(), b); }
};

struct Entry {
    SitePtr site;
    int64_t timeSec;
};

// The current table. A plain lock around the pointer: it is taken once per
// table change by each request thread (see CurrentTable) and on cache
// misses, and the sanitizers see through it.
class TableSlot {
public:
    std::shared_ptr<const Table> load() const
    {
        std::lock_guard lk(_lock);
        return _table;
    }
    void store(std::shared_ptr<const Table> table)
    {
        {
            std::lock_guard lk(_lock);
            _table.swap(table);
        }
        // The old table (and maybe its last sites) goes outside the lock.
    }

private:
    mutable std::mutex _lock;
    std::shared_ptr<const Table> _table = std::make_shared<const Table>();
};

struct State {
    std::mutex publishLock;
    TableSlot table;
    std::atomic<int32_t> count{0};
    // Bumped after every new table: a thread's snapshot of an older one is
    // taken anew.
    std::atomic<uint64_t> tableVersion{0};

    std::shared_mutex cacheLock;
    std::unordered_map<Key, Entry, KeyHash, KeyEq> cache;
    // Bumped whenever the table changes: an answer computed from an older
    // table is not kept.
    std::atomic<uint64_t> generation{0};
    std::atomic<int64_t> lastSweepSec{TimeHelper::MonoMsec() / 1000};
    std::atomic<int32_t> busy{0};
};

State& S()
{
    // Never destroyed: request threads may still read it while the process ends.
    static QelEpollEngine::Immortal<State> state;
    return *state;
}

int64_t NowSec() { return TimeHelper::MonoMsec() / 1000; }

bool TakeBusy()
{
    int32_t expected = 0;
    return S().busy.compare_exchange_strong(expected, 1, std::memory_order_acquire);
}

void ReleaseBusy() { S().busy.store(0, std::memory_order_release); }

void ClearCache()
{
    State& s = S();
    std::unique_lock lock(s.cacheLock);
    s.generation.fetch_add(1);
    s.cache.clear();
}

// The server-name table follows the site table: a site's names enter,
// change and leave with it, and a site reloaded in place never leaves a
// moment in which its names are missing.
void ServeTlsContexts(const Table& table)
{
    std::vector<QelCommon::LibSslHelper::ServedCtx> served;
    for (const SitePtr& site : table)
        if (SSL_CTX* ctx = site->SslContext())
            served.push_back({ctx, site->Hosts()});
    QelCommon::LibSslHelper::ServeContexts(served);
}

void Publish(Table table)
{
    State& s = S();
    // Two publishers never leave the two tables in different orders.
    std::lock_guard publishing(s.publishLock);
    const auto size = static_cast<int32_t>(table.size());
    auto next = std::make_shared<const Table>(std::move(table));
    s.table.store(next);
    ServeTlsContexts(*next);
    s.count.store(size);
    s.tableVersion.fetch_add(1, std::memory_order_release);
    ClearCache();
}

// The table as this thread saw it last, checked against the version: the
// request path reads no shared pointer that every loop writes. A thread
// keeps an old table (and its sites) until its next look-up.
const std::shared_ptr<const Table>& CurrentTable()
{
    struct Snapshot {
        uint64_t version = ~uint64_t{0};
        std::shared_ptr<const Table> table;
    };
    thread_local Snapshot snapshot;
    State& s = S();
    const uint64_t version = s.tableVersion.load(std::memory_order_acquire);
    if (version != snapshot.version) {
        snapshot.table = s.table.load();
        snapshot.version = version;
    }
    return snapshot.table;
}

bool BadHost(std::string_view host)
{
    if (host.size() > HttpdHostPool::kMaxHostLength)
        return true;
    // One of these characters followed by anything.
    const auto at = host.find_first_of("\\$|{");
    return at != std::string_view::npos && at + 1 < host.size();
}

}  // namespace

void HttpdHostPool::AddHost(SitePtr site)
{
    if (!site)
        return;
    auto current = S().table.load();
    for (const SitePtr& s : *current)
        if (s->SiteName() == site->SiteName())
            return;
    Table next(*current);
    next.push_back(std::move(site));
    Publish(std::move(next));
}

void HttpdHostPool::Remove(std::string_view name)
{
    auto current = S().table.load();
    Table next;
    next.reserve(current->size());
    for (const SitePtr& s : *current)
        if (s->SiteName() != name)
            next.push_back(s);
    if (next.size() != current->size())
        Publish(std::move(next));
}

void HttpdHostPool::Replace(SitePtr site)
{
    if (!site)
        return;
    Table next(*S().table.load());
    const auto it = std::find_if(next.begin(), next.end(),
                                 [&site](const SitePtr& s) { return s->SiteName() == site->SiteName(); });
    if (it == next.end())
        next.push_back(std::move(site));
    else
        *it = std::move(site);
    Publish(std::move(next));
}

void HttpdHostPool::Clear() { Publish({}); }

SitePtr HttpdHostPool::GetHostManager(std::string_view name)
{
    auto table = S().table.load();
    for (const SitePtr& s : *table)
        if (s->SiteName() == name)
            return s;
    return nullptr;
}

bool HttpdHostPool::SiteExists(std::string_view name) { return GetHostManager(name) != nullptr; }

int HttpdHostPool::SiteCount() { return S().count.load(); }

std::vector<SitePtr> HttpdHostPool::Sites() { return *S().table.load(); }

std::vector<HttpdHostPool::SitePort> HttpdHostPool::GetSitePorts()
{
    std::vector<SitePort> ports;
    auto table = S().table.load();
    for (const SitePtr& s : *table) {
        const int port = s->Config().SitePort();
        if (std::none_of(ports.begin(), ports.end(), [port](const SitePort& p) { return p.Port == port; }))
            ports.push_back({port, s->Config().SiteUseHttps});
    }
    return ports;
}

SitePtr HttpdHostPool::DoGetVHost(std::string_view host, std::string_view path, int port, int64_t localAddress)
{
    auto table = S().table.load();
    if (table->empty() || BadHost(host))
        return nullptr;
    SitePtr best;
    int bestScore = 1;
    for (const SitePtr& s : *table) {
        const int score = s->Match(host, path, port, localAddress);
        if (score >= bestScore) {
            bestScore = score;
            best = s;
        }
    }
    return best;
}

SitePtr HttpdHostPool::GetVirtualHost(std::string_view host, std::string_view path, int port, int64_t localAddress)
{
    State& s = S();
    const Table& table = *CurrentTable();
    if (table.empty())
        return nullptr;
    if (table.size() == 1) {
        // The one site answers everything, except on a local address it is
        // not bound to.
        const SitePtr& only = table.front();
        const int64_t bound = only->Config().SiteIpAddress;
        return bound == 0 || bound == localAddress ? only : nullptr;
    }

    const KeyView key{host, port, path, localAddress};
    const int64_t now = NowSec();
    {
        std::shared_lock lock(s.cacheLock);
        if (auto it = s.cache.find(key); it != s.cache.end()) {
            SitePtr site = it->second.site;
            lock.unlock();
            if (now - s.lastSweepSec.load() > kCacheAgeSec && TakeBusy()) {
                CheckTimeoutForHostBuffer();
                ReleaseBusy();
            }
            return site;
        }
    }

    const uint64_t generation = s.generation.load();
    SitePtr site = DoGetVHost(host, path, port, localAddress);
    if (TakeBusy()) {
        {
            std::unique_lock lock(s.cacheLock);
            if (s.generation.load() == generation && s.cache.size() < kMaxCacheEntries)
                s.cache.try_emplace(Key{std::string(host), port, std::string(path), localAddress}, Entry{site, now});
        }
        ReleaseBusy();
    }
    return site;
}

void HttpdHostPool::CheckTimeoutForHostBuffer()
{
    State& s = S();
    const int64_t now = NowSec();
    s.lastSweepSec.store(now);
    std::unique_lock lock(s.cacheLock);
    std::erase_if(s.cache, [now](const auto& item) { return now - item.second.timeSec > kCacheAgeSec; });
}

std::size_t HttpdHostPool::CachedAnswers()
{
    State& s = S();
    std::shared_lock lock(s.cacheLock);
    return s.cache.size();
}

}  // namespace QelHttpd
