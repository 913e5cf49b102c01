/*
 * Turns a directory URL into the URL of a document inside it, or asks for a redirect when the
 * final '/' is missing. DefaultCheck first lets Upkeep empty an overgrown cache, then looks the
 * URL up, and only on a miss touches the disk and stores what it found. Request threads share the
 * cache under _cacheLock; where both locks are held, _clearLock is taken first. Redirect is
 * separate and writes a complete answer through the worker request.
 */
#include "aspd/requests/DefaultPage.h"

#include "aspd/base/SearchPattern.h"
#include "aspd/requests/AspNetWorkerRequest.h"
#include "common/ConfigText.h"
#include "common/MyHttpUtility.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <sys/stat.h>
#include <system_error>

namespace QelAspd::AspxCore {

namespace {

// The order is the priority: default.aspx is chosen over index.html because patterns are tried one
// after another.
constexpr std::array<std::string_view, 4> kSearchPatterns{"*.aspx", "*.cshtml", "*.html", "*.htm"};
// The order here gives no priority: within one pattern the first directory entry whose stem equals
// any of these wins. The comparison is case-sensitive, so "INDEX" does not match.
constexpr std::array<std::string_view, 4> kBaseNames{"index", "Index", "default", "Default"};

int64_t SteadyMsec()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Every segment percent-encoded, the '/' between them kept.
std::string EncodeLocation(const std::string& location)
{
    std::string out;
    const auto parts = QelCommon::ConfigText::Split(location, "/", false);
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += '/';
        out += QelCommon::MyHttpUtility::UrlEncode(parts[i]);
    }
    return out;
}

}  // namespace

// _lastClear is initialised by calling _clock, so _clock must stay declared before it in the
// class.
DefaultPage::DefaultPage(Clock clock) : _clock(clock ? std::move(clock) : Clock(&SteadyMsec)), _lastClear(_clock()) {}

void DefaultPage::SetDefaultPage(std::string name) { _defaultPage = std::move(name); }

size_t DefaultPage::CachedCount() const
{
    std::lock_guard lock(_cacheLock);
    return _cache.size();
}

void DefaultPage::FillCacheForTest(size_t count)
{
    std::lock_guard lock(_cacheLock);
    for (size_t i = 0; i < count; ++i)
        _cache.emplace("/filled/" + std::to_string(i) + "/", "/filled/" + std::to_string(i) + "/");
}

void DefaultPage::Store(const std::string& url, const std::string& rewritten)
{
    std::lock_guard lock(_cacheLock);
    _cache[url] = rewritten;
}

void DefaultPage::Upkeep()
{
    // Both conditions must hold: 3201 entries are kept until more than 30000 ms have passed since
    // the last clear. CachedCount takes _cacheLock itself, so this must not be called while that
    // lock is held.
    auto due = [this] { return CachedCount() > kMaxCached && _clock() - _lastClear > kClearIntervalMsec; };
    if (!due())
        return;
    std::lock_guard clearing(_clearLock);
    // Another thread may have cleared the cache while this one waited for the lock, so the
    // condition is tested again.
    if (!due())
        return;
    _lastClear = _clock();
    std::lock_guard lock(_cacheLock);
    _cache.clear();
}

void DefaultPage::DefaultCheck(const std::string& filepath, std::string& url, bool& redirect)
{
    redirect = false;
    if (filepath.empty())
        return;
    Upkeep();
    {
        std::lock_guard lock(_cacheLock);
        if (auto found = _cache.find(url); found != _cache.end()) {
            url = found->second;
            return;
        }
    }
    // stat, not a path object: that would split a long request path into
    // one allocation per segment on every request.
    struct stat st {};
    // Files and missing paths leave url as it is and are not cached.
    if (::stat(filepath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    namespace fs = std::filesystem;
    std::error_code ec;
    // "/shop" becomes "/shop/" and the caller redirects. Nothing is stored, as the client comes
    // back with the new URL.
    if (url.empty() || url.back() != '/') {
        url += '/';
        redirect = true;
        return;
    }
    const std::string original = url;
    const fs::path dir(filepath);
    // The configured page comes before the patterns. The error_code form reports a failed check as
    // false instead of throwing.
    if (!_defaultPage.empty() && fs::is_regular_file(dir / _defaultPage, ec)) {
        url += _defaultPage;
        Store(original, url);
        return;
    }
    for (const std::string_view pattern : kSearchPatterns) {
        const SearchPattern match(pattern, true);
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path name = it->path().filename();
            if (!match.IsMatch(name.string()))
                continue;
            const std::string stem = name.stem().string();
            for (const std::string_view base : kBaseNames) {
                if (stem == base) {
                    url += name.string();
                    Store(original, url);
                    return;
                }
            }
        }
    }
    // A directory without a default document is cached as itself, which saves the next request the
    // scan.
    Store(original, original);
}

void DefaultPage::Redirect(AspNetWorkerRequest& wr, const std::string& location)
{
    wr.SendStatus(301, "Moved Permanently");
    wr.SendUnknownResponseHeader("Location", EncodeLocation(location));
    // An explicit zero length keeps the head from announcing a chunked body.
    wr.SendUnknownResponseHeader("Content-Length", "0");
    wr.SendUnknownResponseHeader("Connection", "close");
    // The final flush sends the head and completes the request, so the CloseConnection after it
    // returns at once.
    wr.FlushResponse(true);
    wr.CloseConnection();
}

}  // namespace QelAspd::AspxCore
