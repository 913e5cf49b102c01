// Verdicts of the attack filter, remembered per request. An entry is found
// by a keyed 64-bit hash of the request's fields and then compared field by
// field, so two different requests never share a verdict, whatever their
// texts contain and whatever their hashes are.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace QelHttpd {

// The fields that decide a verdict; absent values are empty.
struct SecurityRequest {
    std::string_view method;
    std::string_view path;
    std::string_view query;
    std::string_view forwardedFor;
    bool checkQuery = false;
};

class SecurityVerdictCache {
public:
    using HashFunction = uint64_t (*)(const SecurityRequest&);

    static constexpr size_t InitialRoom = 20000;
    // The cache is emptied at the next insert once it holds more than this
    // many entries, or more than MaxKeyBytes of request text.
    static constexpr size_t MaxEntries = 50000;
    static constexpr size_t MaxKeyBytes = size_t{32} << 20;
    // A request whose fields hold more text than this is not kept: the
    // filter judges it again in time linear in its length, while each
    // unique long request kept would take fresh memory and, at the bound,
    // empty the cache for every other client.
    static constexpr size_t MaxStoredText = 2048;

    // Whether the request is short enough to be kept; a longer one is
    // neither hashed nor looked up.
    static bool Keeps(const SecurityRequest& request) { return TextSize(request) <= MaxStoredText; }
    static size_t TextSize(const SecurityRequest& request)
    {
        return request.method.size() + request.path.size() + request.query.size() + request.forwardedFor.size();
    }

    // The process-keyed hash of the fields, each preceded by its length.
    static uint64_t KeyedHashOf(const SecurityRequest& request);

    explicit SecurityVerdictCache(HashFunction hash = KeyedHashOf);

    uint64_t Hash(const SecurityRequest& request) const { return hash_(request); }
    // Under the shared lock, waiting as long as needed.
    std::optional<bool> Find(const SecurityRequest& request, uint64_t hash) const;
    // False when the exclusive lock was not taken within wait; nothing is
    // stored then. An entry of the same request is left as it is. A request
    // longer than MaxStoredText is not stored (true).
    bool Store(const SecurityRequest& request, uint64_t hash, bool verdict, std::chrono::milliseconds wait);
    size_t Count() const;

private:
    struct Entry {
        std::string text;  // method, path, query, forwarded-for, back to back
        size_t lengths[4] = {};
        bool checkQuery = false;
        bool verdict = false;
        bool Matches(const SecurityRequest& request) const;
    };
    struct Identity {
        size_t operator()(uint64_t hash) const noexcept { return static_cast<size_t>(hash); }
    };

    HashFunction hash_;
    mutable std::shared_timed_mutex lock_;
    std::unordered_map<uint64_t, Entry, Identity> entries_;
    size_t keyBytes_ = 0;
};

}  // namespace QelHttpd
