/*
 * Loads an application's configuration once, then matches each request to a handler entry and runs
 * the handler registered under that entry's type name. A request enters through ProcessRequest,
 * which moves into the application's context when there is one, and Run does the matching,
 * answering and closing. The handler map is shared between requests and guarded by a lock, while
 * the configuration is only read after construction.
 */
#include "aspd/hosting/HttpRuntime.h"

#include "aspd/hosting/HandlerMatch.h"
#include "aspd/hosting/HttpException.h"
#include "common/ConfigText.h"

#include <sys/stat.h>

namespace QelAspd::Hosting {

HttpRuntime::HttpRuntime(Setup setup) : _setup(std::move(setup))
{
    _config = WebConfiguration::Load(_setup.ConfigurationFile, _setup.SystemLog);
    // No lock is needed while the object is still being constructed. RegisterHandler assigns by
    // key, so a later registration under one of these names replaces the built-in handler.
    _handlers.emplace(BuiltInHandlers::EchoType, &BuiltInHandlers::Echo);
    _handlers.emplace(BuiltInHandlers::StatusType, &BuiltInHandlers::Status);
    _handlers.emplace(BuiltInHandlers::SlowType, &BuiltInHandlers::Slow);
    _handlers.emplace(BuiltInHandlers::UnloadType, &BuiltInHandlers::Unload);
    _handlers.emplace(BuiltInHandlers::RecordType, &BuiltInHandlers::Record);
}

bool HttpRuntime::FileExists(std::string_view virtualPath) const
{
    std::string_view v = _setup.AppVirtualPath;
    // A lone "/" is kept, because the test below uses it to mean that no prefix has to be removed.
    if (v.size() > 1 && v.back() == '/')
        v.remove_suffix(1);
    if (v != "/") {
        // With the application at "/app", "/app/a.txt" goes on as "a.txt", while "/apple/a.txt" is
        // refused. This prefix test respects letter case.
        if (!virtualPath.starts_with(v) || (virtualPath.size() > v.size() && virtualPath[v.size()] != '/'))
            return false;
        virtualPath.remove_prefix(v.size());
    }
    while (!virtualPath.empty() && virtualPath.front() == '/')
        virtualPath.remove_prefix(1);
    if (virtualPath.empty())
        return false;
    // Only paths that stay below the application base: no ".." segment.
    // Found by its dots rather than segment by segment, since a request
    // tests several long prefixes of its path.
    for (size_t at = virtualPath.find(".."); at != std::string_view::npos; at = virtualPath.find("..", at + 1)) {
        // Both sides must be a slash or an end of the path: "a/../b" is refused, but "a..b" and
        // "..." are ordinary names.
        const bool segmentStart = at == 0 || virtualPath[at - 1] == '/';
        const bool segmentEnd = at + 2 == virtualPath.size() || virtualPath[at + 2] == '/';
        if (segmentStart && segmentEnd)
            return false;
    }
    struct stat st {};
    // The base ends with '/' and the leading slashes are gone, so "/srv/app/" and "a/b.txt" join
    // without a separator.
    const std::string file = _setup.AppPath + std::string(virtualPath);
    return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool HttpRuntime::IsServableFile(std::string_view virtualPath) const
{
    // The application's configuration is never a page of it.
    const size_t slash = virtualPath.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? virtualPath : virtualPath.substr(slash + 1);
    if (QelCommon::ConfigText::EqualsNoCase(name, "web.config"))
        return false;
    return FileExists(virtualPath);
}

void HttpRuntime::RegisterHandler(std::string type, HttpHandler handler)
{
    std::lock_guard lock(_lock);
    _handlers[std::move(type)] = std::move(handler);
}

std::optional<HandlerEntry> HttpRuntime::FindHandler(std::string_view verb, std::string_view filePath) const
{
    if (!_config.HttpHandlers)
        return std::nullopt;
    // Configuration order decides: an earlier "*" entry hides later, narrower ones for the verbs
    // it lists.
    for (const HandlerEntry& entry : *_config.HttpHandlers)
        if (HandlerMatch::VerbMatches(entry, verb) &&
            HandlerMatch::PathMatches(entry, filePath, _setup.AppVirtualPath, true))
            return entry;
    return std::nullopt;
}

void HttpRuntime::ProcessRequest(SimpleWorkerRequest& wr)
{
    // The weak reference is held as a shared one during the call, so the domain object stays alive
    // until the request returns. If it has expired or was never set, the request runs directly.
    if (const auto domain = _setup.Domain.lock())
        domain->DoCallBack([&] { Run(wr); });
    else
        Run(wr);
}

void HttpRuntime::Run(SimpleWorkerRequest& wr)
{
    HttpContext context(wr, *this);
    const auto entry = FindHandler(wr.GetHttpVerbName(), wr.GetFilePath());
    const std::string verb = wr.GetHttpVerbName();
    // A GET or HEAD for an existing file still gets 404 without an entry, since this runtime sends
    // no files itself.
    if (!entry && verb != "GET" && verb != "HEAD" && IsServableFile(wr.GetFilePath())) {
        // The file is there, only not for this method: the platform's
        // static-file handler takes GET and HEAD alone.
        context.Response.StatusCode = 405;
        context.Response.StatusDescription = "Method Not Allowed";
        context.Response.AddHeader("Allow", "GET, HEAD");
        context.Response.AddHeader("Content-Type", "text/html");
        context.Response.Write("<html><head><title>405 Method Not Allowed</title></head><body><h2>Method Not "
                               "Allowed</h2></body></html>");
    } else if (!entry) {
        context.Response.StatusCode = 404;
        context.Response.StatusDescription = "Not Found";
        context.Response.AddHeader("Content-Type", "text/html");
        context.Response.Write("<html><head><title>404 Not Found</title></head><body><h2>Not Found</h2></body></html>");
    } else {
        HttpHandler handler;
        {
            // The handler is copied under the lock and run after its release. A slow handler
            // therefore does not hold up other requests, and a handler may call RegisterHandler
            // without deadlocking.
            std::lock_guard lock(_lock);
            if (auto found = _handlers.find(entry->Type); found != _handlers.end())
                handler = found->second;
        }
        // Throwing here skips End and EndOfRequest, leaving the caller free to write an error
        // response.
        if (!handler)
            throw HttpException(500, "No handler of type \"" + entry->Type + "\" is known.");
        handler(context);
    }
    // The response must be completed first, because EndOfRequest tells the worker request that
    // nothing more follows.
    context.Response.End();
    wr.EndOfRequest();
}

void HttpRuntime::UnloadAppDomain()
{
    if (const auto domain = AppDomain::CurrentDomain())
        domain->Unload();
}

}  // namespace QelAspd::Hosting
