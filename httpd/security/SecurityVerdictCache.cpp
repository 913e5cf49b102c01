/*
 * Keeps verdicts in a table keyed by the request's 64-bit hash, with the full field texts in each
 * entry so that Find can tell a true hit from a shared hash. Readers share the lock, while Store
 * takes it exclusively and gives up after a time limit. keyBytes_ always equals the summed text
 * sizes of the entries and changes only under the exclusive lock.
 */
#include "httpd/security/SecurityVerdictCache.h"

#include "httpd/base/KeyedHash.h"

#include <mutex>

namespace QelHttpd {

uint64_t SecurityVerdictCache::KeyedHashOf(const SecurityRequest& request)
{
    KeyedHash hash = KeyedHash::ProcessSeed();
    for (std::string_view field : {request.method, request.path, request.query, request.forwardedFor}) {
        // The length marks where a field ends. "GE" with "T/a" and "GET" with "/a" join to the
        // same bytes, but their lengths 2, 3 and 3, 2 set them apart.
        hash.AddU64(field.size());
        hash.Add(field);
    }
    hash.AddU64(request.checkQuery ? 1 : 0);
    return hash.Finish();
}

SecurityVerdictCache::SecurityVerdictCache(HashFunction hash) : hash_(hash) { entries_.reserve(InitialRoom); }

bool SecurityVerdictCache::Entry::Matches(const SecurityRequest& request) const
{
    if (checkQuery != request.checkQuery)
        return false;
    std::string_view rest = text;
    for (int i = 0; std::string_view field : {request.method, request.path, request.query, request.forwardedFor}) {
        // The lengths are compared first, so rest always holds at least the bytes still to be
        // compared and the cut below stays within it.
        if (field.size() != lengths[i] || rest.substr(0, lengths[i]) != field)
            return false;
        rest.remove_prefix(lengths[i++]);
    }
    return true;
}

std::optional<bool> SecurityVerdictCache::Find(const SecurityRequest& request, uint64_t hash) const
{
    std::shared_lock guard(lock_);
    auto found = entries_.find(hash);
    if (found == entries_.end() || !found->second.Matches(request))
        return std::nullopt;
    // Copied out while the lock is held, so the caller keeps no link to an entry that Store may
    // replace or drop.
    return found->second.verdict;
}

bool SecurityVerdictCache::Store(const SecurityRequest& request, uint64_t hash, bool verdict,
                                 std::chrono::milliseconds wait)
{
    if (!Keeps(request))
        return true;
    const size_t textSize = TextSize(request);
    // Built before the lock, so the exclusive section only links it in.
    Entry entry{{}, {}, request.checkQuery, verdict};
    entry.text.reserve(textSize);
    int i = 0;
    for (std::string_view field : {request.method, request.path, request.query, request.forwardedFor}) {
        entry.text.append(field);
        entry.lengths[i++] = field.size();
    }

    // Whatever leaves the cache is freed after the lock is released.
    Entry replaced;
    decltype(entries_) dropped;
    std::unique_lock guard(lock_, wait);
    if (!guard.owns_lock())
        return false;
    auto found = entries_.find(hash);
    if (found != entries_.end()) {
        if (found->second.Matches(request))
            return true;
        // Another request with the same hash: the slot now holds this one.
        keyBytes_ -= found->second.text.size();
        replaced = std::move(found->second);
        found->second = std::move(entry);
        keyBytes_ += textSize;
        return true;
    }
    // Reached only for a new hash. At exactly 50000 entries the insert still goes in and makes
    // 50001; the next new hash then empties the table first. The text bound is checked with the
    // new entry included, so an insert never takes keyBytes_ past it.
    if (entries_.size() > MaxEntries || keyBytes_ + textSize > MaxKeyBytes) {
        dropped.swap(entries_);
        entries_.reserve(InitialRoom);
        keyBytes_ = 0;
    }
    entries_.emplace(hash, std::move(entry));
    keyBytes_ += textSize;
    return true;
}

size_t SecurityVerdictCache::Count() const
{
    std::shared_lock guard(lock_);
    return entries_.size();
}

}  // namespace QelHttpd
