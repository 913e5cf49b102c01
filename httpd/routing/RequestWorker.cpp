#include "httpd/routing/RequestWorker.h"

#include "common/QelFuncs.h"
#include "httpd/base/RequestTarget.h"
#include "httpd/bridge/UpstreamFailure.h"
#include "httpd/connection/CannedAnswer.h"
#include "httpd/connection/ConnectionLimit.h"
#include "httpd/connection/HttpdHttpHandles.h"
#include "httpd/fastcgi/FastCgiWorker.h"
#include "httpd/logging/Log.h"
#include "httpd/logging/ThrottledSysLog.h"
#include "httpd/proxy/ReproxyBridge.h"
#include "httpd/proxy/ReproxyConnector.h"
#include "httpd/sites/HttpdHostPool.h"
#include "httpd/static/HtmlFileWorker.h"
#include "net/EventLoops.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace QelHttpd {

namespace {

using Httpd::HttpdHttpHandles;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSendSec = 5;
constexpr uint32_t kRedirectSendSec = 10;

std::atomic<RequestWorker::Route> g_route{nullptr};

// The record is written before the send starts, so no completion can free
// the request underneath it.
void LogStatus(RequestData& request, int status)
{
    if (!request.AccessLogRecord)
        return;
    request.AccessLogRecord->Status = status;
    request.AccessLogRecord->Output();
}

// A canned answer that ends the connection; the context is freed at once.
template <class Page>
void Answer(const std::shared_ptr<RequestContext>& context, Page&& page, uint32_t timeout = kSendSec)
{
    SendThenClose(context, std::forward<Page>(page), timeout);
    context->Free();
}

template <class Page>
void AnswerLogged(const std::shared_ptr<RequestContext>& context, Page&& page, int status)
{
    LogStatus(*context->Request(), status);
    Answer(context, std::forward<Page>(page));
}

// A failure answer: a connected client is sent the page (and the record
// logged when status > 0); an unconnected socket is just closed.
template <class Page>
void AnswerFailure(const std::shared_ptr<RequestContext>& context, Page&& page, uint32_t timeout, int status)
{
    if (context->Socket()->IsConnected()) {
        if (status > 0)
            LogStatus(*context->Request(), status);
        SendThenClose(context, std::forward<Page>(page), timeout);
    } else {
        context->Socket()->Close();
    }
    context->Free();
}

// An upstream connection that could not be made for want of descriptors:
// the server's own shortage, answered as the connection cap answers it and
// logged (throttled) with the errno. False for any other failure, which
// the caller answers.
bool AnswerOutOfDescriptors(const std::shared_ptr<RequestContext>& context, const Bridge::UpstreamFailure& failure,
                            std::string_view site, std::string_view target)
{
    if (!failure.OutOfDescriptors)
        return false;
    try {
        ThrottledSysLog::ConnectFailed(site, target, failure.Message + "; answered 503");
    } catch (...) {
    }
    AnswerFailure(context, ConnectionLimit::OverCapResponse(), kSendSec, 503);
    return true;
}

std::string SiteOf(const RequestData* request)
{
    return request && request->AccessLogRecord ? request->AccessLogRecord->SiteName : "";
}

std::string WithQuery(std::string url, const RequestData& request)
{
    if (!request.QueryString.empty()) {
        url += '?';
        url += request.QueryString;
    }
    return url;
}

bool IsBlank(std::string_view text)
{
    for (const char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f')
            return false;
    return true;
}

std::string_view Trim(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// False when the Range value cannot be a single range of "bytes=".
bool RangePrecheck(std::string_view value)
{
    const std::size_t dash = value.find('-');
    if (dash == std::string_view::npos || dash < 6)
        return false;
    std::string_view rest = value.substr(dash + 1);
    if (IsBlank(rest))
        return true;
    rest = Trim(rest);
    if (rest.size() > 19)
        return false;
    if (rest.front() == '+')
        rest.remove_prefix(1);
    int64_t number = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
    return ec == std::errc() && end == rest.data() + rest.size() && !rest.empty();
}

// The path fields of the request in this thread's scratch copy: copied by
// assignment both ways, so the strings of both keep their memory from
// request to request. A use ends before anything can route another request
// on this thread.
RequestPathFields& PathFields(const RequestData& request)
{
    thread_local RequestPathFields fields;
    fields.Path = request.Path;
    fields.MappedPath = request.MappedPath;
    fields.QueryString = request.QueryString;
    fields.QueryBytes = request.QueryBytes;
    fields.PhysicalFile = request.PhysicalFile;
    fields.PhysicalStat = request.PhysicalStat;
    fields.PathInfo = request.PathInfo;
    fields.RefusedFile = request.RefusedFile;
    fields.RefusedError = request.RefusedError;
    return fields;
}

void ApplyPathFields(RequestData& request, const RequestPathFields& fields)
{
    request.Path = fields.Path;
    request.MappedPath = fields.MappedPath;
    request.QueryString = fields.QueryString;
    request.QueryBytes = fields.QueryBytes;
    request.PhysicalFile = fields.PhysicalFile;
    request.PhysicalStat = fields.PhysicalStat;
    request.PathInfo = fields.PathInfo;
    request.RefusedFile = fields.RefusedFile;
    request.RefusedError = fields.RefusedError;
}

std::string ForwardedFor(const RequestData& request)
{
    const auto value = request.Headers.Item("X-Forwarded-For");
    return value ? std::string(*value) : std::string();
}

// An IPv6 literal is written in brackets inside a URL.
std::string UrlHost(std::string_view host)
{
    std::string out;
    out.reserve(host.size() + 2);
    const bool v6 = host.find(':') != std::string_view::npos;
    if (v6)
        out.push_back('[');
    out.append(host);
    if (v6)
        out.push_back(']');
    return out;
}

std::string Lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The rule's targets as host:port, for the operator to find them in the
// site file.
std::string TargetList(const ReproxyRule& rule)
{
    std::string list;
    if (!rule.TargetHosts)
        return list;
    for (std::size_t i = 0; i < rule.TargetHosts->size() && i < rule.Ports.size(); ++i)
        list += (i == 0 ? "" : ",") + (*rule.TargetHosts)[i] + ":" + std::to_string(rule.Ports[i]);
    return list;
}

// Hand-over to the reverse proxy. The connect is awaited on an event loop
// (a name look-up and a TLS hand-shake on the general pool); a target that
// cannot be reached is answered 502, and the relay of a connected one
// starts where the connect ended (it never blocks).
void DoReproxy(std::shared_ptr<const ReproxyRule> rule, const std::shared_ptr<RequestContext>& context)
{
    try {
        if (!rule->TargetHosts || rule->TargetHosts->empty())
            throw std::runtime_error("The reverse proxy server has no target server.");
        const RequestData& request = *context->Request();
        auto connector = std::make_shared<Bridge::ReproxyConnector>(
            rule, std::nullopt, request.Host.value_or(std::string()), context->Socket()->RemoteAddrInfo().Address_In);
        connector->ConnectionToServer(
            [connector, context, rule](std::shared_ptr<QelNetEngine::Sockets::QelSocket> upstream,
                                       Bridge::UpstreamFailure error) {
                if (!upstream) {
                    // Once per request while the targets are down: throttled
                    // per site and rule.
                    const std::string site = SiteOf(context->Request());
                    const std::string target = "proxy " + rule->VirtualPath + " -> " + TargetList(*rule);
                    if (AnswerOutOfDescriptors(context, error, site, target))
                        return;
                    ThrottledSysLog::ConnectFailed(site, target, "* ERROR: " + error.Message + "; answered 502");
                    AnswerFailure(context, HttpdHttpHandles::Error502(), kSendSec, 502);
                    return;
                }
                try {
                    std::make_shared<Bridge::ReproxyBridge>(std::move(upstream), connector->Target())
                        ->SwapAsync(context);
                } catch (const std::exception& e) {
                    Log::WriteSysLog(std::string("* ERROR: Reproxy: ") + e.what() + "; answered 502");
                    AnswerFailure(context, HttpdHttpHandles::Error502(), kSendSec, 502);
                }
            });
    } catch (const std::exception& e) {
        Log::WriteSysLog(std::string("* ERROR: Reproxy: ") + e.what() + "; answered 502");
        AnswerFailure(context, HttpdHttpHandles::Error502(), kSendSec, 502);
    }
}

// Hand-over to the site's FastCGI responder; the worker owns the context
// from Process on.
void StartFastCgi(const Httpd::HttpdSiteConfig::FastCgiInfo& info, const std::shared_ptr<RequestContext>& context,
                  const std::string& siteRoot)
{
    const auto worker = info.FcgiType == Httpd::FCgiConnectType::UNIX
                            ? std::make_shared<FastCgi::FastCgiWorker>(info.SockPath)
                            : std::make_shared<FastCgi::FastCgiWorker>(info.IPOrDomain, info.Port);
    worker->Process(context, siteRoot);
}

// A file of this extension, asked for with this method, is answered by the
// static-file worker: GET, and HEAD for the same head without body; neither
// FastCGI nor the site's worker runs it, and no application host takes it.
bool TakesStaticRoad(const SiteHostManager& site, std::string_view method, std::string_view extension)
{
    Httpd::HttpdSiteConfig::FastCgiInfo fastCgi;
    return (method == "GET" || method == "HEAD") && !site.IsFastCgiApp(extension, fastCgi) &&
           !site.IsAspx(extension) && site.Config().BridgePort.empty();
}

void ToStaticFile(const SitePtr& site, const std::shared_ptr<RequestContext>& context)
{
    try {
        HtmlFileWorker::For(*site, *context)->Parse(context);
    } catch (const std::exception& e) {
        Log::WriteSysLog(std::string("Static file response failed: ") + e.what());
        AnswerFailure(context, HttpdHttpHandles::Error500(HttpdHttpHandles::InternalErrorText), kSendSec, 0);
    }
}

}  // namespace

void RequestWorker::SetRoute(Route route) noexcept { g_route.store(route); }

void RequestWorker::Run(const std::shared_ptr<RequestContext>& context)
{
    if (const Route route = g_route.load()) {
        route(context);
        return;
    }
    try {
        RealRun(context);
    } catch (...) {
        try {
            AnswerFailure(context, HttpdHttpHandles::Error500(""), kSendSec, 0);
        } catch (...) {
            context->Socket()->Close();
            context->Free();
        }
    }
}

void RequestWorker::RealRun(const std::shared_ptr<RequestContext>& context)
{
    RequestData& request = *context->Request();
    const auto& socket = context->Socket();
    if (!request.AccessLogRecord)
        request.AccessLogRecord = std::make_unique<Log::AccessLogInfo>();
    Log::AccessLogInfo& record = *request.AccessLogRecord;

    // 1. A Range value that cannot be one "bytes=" range.
    if (const auto range = request.RangeValue(); range && !range->empty() && !RangePrecheck(*range)) {
        Answer(context, HttpdHttpHandles::HttpHandle_416());
        return;
    }

    // 2-3. The virtual host.
    const std::string host = request.Host ? *request.Host : socket->LocalAddrInfo().Address;
    record.Host = host;
    const int localPort = socket->LocalAddrInfo().Port;
    const int64_t localAddress = socket->LocalAddrInfo().Address_In;
    const SitePtr site = HttpdHostPool::GetVirtualHost(host, request.RawUrlPath, localPort, localAddress);
    if (!site) {
        if (HttpdHostPool::SiteCount() >= 2 && socket->Ssl() == nullptr && localPort == 80 &&
            HttpdHostPool::GetVirtualHost(host, request.RawUrlPath, 443, localAddress)) {
            Answer(context,
                   HttpdHttpHandles::GotoUrl_302(WithQuery("https://" + UrlHost(host) + request.Path, request)));
        } else {
            Answer(context, HttpdHttpHandles::NotFoundMsg("The site is under construction ..."));
        }
        return;
    }

    // 4-6.
    if (!site->Config().SiteKeepAlive)
        context->KeepAlive(false);
    if (TryHostRedirect(*site, context))
        return;
    if (site->SiteVirtualRoot() == request.RawUrlPath + "/") {
        Answer(context, HttpdHttpHandles::GotoUrl_302(WithQuery(request.RawUrlPath + "/", request)));
        return;
    }

    // 7. The access-log record.
    record.SiteName = site->SiteName();
    record.Method = request.Method;
    record.Path = request.Path;
    record.MappedPath = request.MappedPath;
    record.Query = request.QueryString;
    record.Status = 200;
    if (const auto realIp = request.Headers.Item("X-Real-IP")) {
        record.ClientIp = std::string(*realIp);
    } else {
        record.ClientIp = socket->RemoteAddrInfo().Address;
        request.Headers.SetItem("X-Real-IP", record.ClientIp);
    }

    // 8. Address deny.
    if (site->IsDenyClient(socket->RemoteAddrInfo())) {
        AnswerLogged(context, HttpdHttpHandles::HttpHandle_403(), 403);
        return;
    }

    // 9. URL rewrite.
    {
        RequestPathFields& fields = PathFields(request);
        const UrlRewriteOutcome outcome = site->ParseUrlRewrite(fields);
        if (outcome == UrlRewriteOutcome::Refused) {
            AnswerLogged(context, HttpdHttpHandles::HttpHandle_403(), 403);
            return;
        }
        if (outcome == UrlRewriteOutcome::Rewritten) {
            ApplyPathFields(request, fields);
            request.RewrittenFirstLine = RejoinFirstLine(request);
            record.MappedPath = request.MappedPath;
        }
    }

    // 10. Denied paths.
    if (site->IsDenyUrl(request.MappedPath)) {
        AnswerLogged(context, HttpdHttpHandles::HttpHandle_403(), 403);
        return;
    }

    // 11-12.
    if (TryToReproxy(*site, context))
        return;
    if (TryToAppHost(*site, context))
        return;

    // A site without a root folder has no files to serve or run: its static
    // and FastCGI steps answer its 404 without consulting a URL map.
    if (!site->HasRoot()) {
        AnswerLogged(context, HttpdHttpHandles::NotFound(request.RawUrlPath), 404);
        return;
    }

    // 13. URL map.
    {
        RequestPathFields& fields = PathFields(request);
        bool needsSlash = false;
        site->UrlMap().TryGetTargetFilePathAndName(fields, needsSlash);
        ApplyPathFields(request, fields);
        if (needsSlash) {
            Answer(context, HttpdHttpHandles::GotoUrl_302(WithQuery(request.Path + "/", request)));
            return;
        }
    }

    // A path the URL map could not stat for want of permission is refused
    // with 403 where it would be a static file; on any other road it goes
    // on as a missing one.
    const bool refusedStatic =
        request.PhysicalFile.empty() && request.RefusedError != 0 &&
        TakesStaticRoad(*site, request.Method, Lower(QelCommon::QelFuncs::FileExtView(request.RefusedFile)));

    // 14. No file.
    if (request.PhysicalFile.empty() && !refusedStatic) {
        const std::string lowered = Lower(request.MappedPath);
        if (lowered == "/info" || lowered == "/_.info") {
            Answer(context, HttpdHttpHandles::Welcome());
            return;
        }
        if (request.Path == "/favicon.ico") {
            Answer(context, HttpdHttpHandles::NotFound("/favicon.ico"));
            return;
        }
        const std::string& route = site->Config().SiteNoFileRouteTo;
        if (!route.empty()) {
            std::string file = site->NoFileGotoRealPathAndFile();
            if (!file.empty()) {
                request.MappedPath = route;
                request.PhysicalFile = std::move(file);
                request.PhysicalStat.reset();
                request.PathInfo = request.Path;
                request.Headers.SetItem("X-Real-Uri", request.Path);
            }
        }
    }

    // 15. Attack signatures.
    const std::string extension = Lower(QelCommon::QelFuncs::FileExtView(request.PhysicalFile));
    if (site->IsBadRequest(request.Method, request.MappedPath, request.QueryString, ForwardedFor(request))) {
        AnswerLogged(context, HttpdHttpHandles::HttpHandle_403(), 403);
        return;
    }

    if (refusedStatic) {
        ThrottledSysLog::FileFailed(site->SiteName(), request.RefusedFile,
                                    std::string(std::strerror(request.RefusedError)) + "; answered 403");
        AnswerLogged(context, HttpdHttpHandles::HttpHandle_403(), 403);
        return;
    }

    // 16-17. Static files take GET, and HEAD for the same head without body.
    if (!request.PhysicalFile.empty() && TakesStaticRoad(*site, request.Method, extension)) {
        ToStaticFile(site, context);
        return;
    }
    Httpd::HttpdSiteConfig::FastCgiInfo fastCgi;
    const bool isFastCgi = site->IsFastCgiApp(extension, fastCgi);

    // 18. FastCGI.
    if (!request.PhysicalFile.empty() && isFastCgi) {
        if (fastCgi.FcgiType != Httpd::FCgiConnectType::UNIX && fastCgi.FcgiType != Httpd::FCgiConnectType::TCP) {
            context->Free();
            socket->Close();
            return;
        }
        try {
            StartFastCgi(fastCgi, context, site->SiteRootPath());
        } catch (...) {
            // Logged like every other answer.
            AnswerFailure(context, HttpdHttpHandles::Error502(), kSendSec, 502);
        }
        return;
    }

    // 19. The site's ASP.NET worker.
    if (const auto& bridge = site->AspNetBridge()) {
        ToAspEngine(bridge, context);
        return;
    }

    // 20.
    AnswerLogged(context, HttpdHttpHandles::NotFound(request.RawUrlPath), 404);
}

bool RequestWorker::TryHostRedirect(const SiteHostManager& site, const std::shared_ptr<RequestContext>& context)
{
    RequestData& request = *context->Request();
    std::string url;
    int code = 301;
    if (!site.TryHostRedirect(request.Host.value_or(std::string()), request.Path, request.QueryString,
                             context->Socket()->Ssl() != nullptr, url, code))
        return false;
    request.AccessLog().Status = code;
    Answer(context, code == 301 ? HttpdHttpHandles::GotoUrl_301(url) : HttpdHttpHandles::GotoUrl_302(url),
           kRedirectSendSec);
    return true;
}

bool RequestWorker::TryToReproxy(const SiteHostManager& site, const std::shared_ptr<RequestContext>& context)
{
    RequestData& request = *context->Request();
    const auto rule = site.MatchReproxy(request.MappedPath);
    if (!rule)
        return false;
    const std::string forwardedFor = ForwardedFor(request);
    if (site.Config().SiteCheckQuery &&
        site.IsBadRequest(request.Method, request.MappedPath, request.QueryString, forwardedFor)) {
        std::string line = "*[" + context->Socket()->RemoteAddrInfo().Address + "]" +
                           ": Illegal read! path: " + request.MappedPath + ", Host: " + request.Host.value_or("");
        if (!request.QueryString.empty())
            line += ", QueryString: " + request.QueryString;
        if (!forwardedFor.empty())
            line += ", X-Forwarded-For: " + forwardedFor;
        Log::WriteSysLog(line);
        AnswerLogged(context, HttpdHttpHandles::HttpHandle_403(), 403);
        return true;
    }
    DoReproxy(rule, context);
    return true;
}

bool RequestWorker::TryToAppHost(const SiteHostManager& site, const std::shared_ptr<RequestContext>& context)
{
    const auto& bridge = site.AppHostBridge();
    if (!bridge)
        return false;
    // The connect is awaited on an event loop; the relay starts where it ends.
    try {
        bridge->Swap(context, [context, bridge](Bridge::UpstreamFailure error) {
            if (!AnswerOutOfDescriptors(context, error, bridge->SiteName(), "application host"))
                AnswerFailure(context, HttpdHttpHandles::CreateError502(""), kRedirectSendSec, 502);
        });
    } catch (...) {
        AnswerFailure(context, HttpdHttpHandles::CreateError502(""), kRedirectSendSec, 502);
    }
    return true;
}

void RequestWorker::ToAspEngine(const std::shared_ptr<LocallyBridgeEngine>& bridge,
                                const std::shared_ptr<RequestContext>& context)
{
    // Answered once, whether the failure is reported or raised.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    const auto failed = [context, bridge, answered](Bridge::UpstreamFailure error) {
        if (answered->exchange(true))
            return;
        const std::string target = "unix:" + bridge->SocketPath();
        if (AnswerOutOfDescriptors(context, error, bridge->SiteName(), target))
            return;
        try {
            // Once per request while the worker is down: throttled per site.
            ThrottledSysLog::ConnectFailed(bridge->SiteName(), target, error.Message);
        } catch (...) {
        }
        AnswerFailure(context, HttpdHttpHandles::Error502(), kSendSec, 502);
    };
    try {
        bridge->Swap(context, failed);
    } catch (const std::exception& e) {
        failed(Bridge::UpstreamFailure::Of(e));
    }
}

std::vector<uint8_t> RequestWorker::RejoinFirstLine(const RequestData& request)
{
    std::string line = request.Method + " " + RequestTarget::EscapeBlanks(request.Path);
    if (!request.QueryString.empty())
        line += "?" + request.QueryString;
    line += " " + request.Protocol + "\r\n";
    const std::string ascii = HttpdHttpHandles::ToAscii(line);
    return std::vector<uint8_t>(ascii.begin(), ascii.end());
}

}  // namespace QelHttpd
