// The handlers of the stand-in runtime, active only where a web.config
// maps them: echo describes the request and sends its body back, status
// fails with the code its query names, slow sleeps a bounded while, unload
// ends the request's context and record notes the request in the system
// log.
#include "aspd/hosting/AppDomain.h"
#include "aspd/hosting/HostingEnvironment.h"
#include "aspd/hosting/HttpException.h"
#include "aspd/hosting/HttpRuntime.h"
#include "common/ConfigText.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <unistd.h>

namespace QelAspd::Hosting::BuiltInHandlers {

namespace {

// The query's parts split at '&' (views into the query).
std::vector<std::string_view> QueryParts(const std::string& query)
{
    return QelCommon::ConfigText::Split(query, "&", true);
}

}  // namespace

void Echo(HttpContext& context)
{
    SimpleWorkerRequest& wr = context.WorkerRequest;
    HttpResponse& response = context.Response;
    response.AddHeader("Content-Type", "text/plain");
    std::string text;
    text += "method: " + wr.GetHttpVerbName() + "\n";
    text += "version: " + wr.GetHttpVersion() + "\n";
    text += "path: " + wr.GetFilePath() + "\n";
    text += "pathinfo: " + wr.GetPathInfo() + "\n";
    text += "query: " + wr.GetQueryString() + "\n";
    text += "rawurl: " + wr.GetRawUrl() + "\n";
    text += "remote: " + wr.GetRemoteAddress() + " " + std::to_string(wr.GetRemotePort()) + "\n";
    text += "local: " + wr.GetLocalAddress() + " " + std::to_string(wr.GetLocalPort()) + "\n";
    text += "server: " + wr.GetServerName() + "\n";
    text += std::string("secure: ") + (wr.IsSecure() ? "true" : "false") + "\n";
    text += "https: " + wr.GetServerVariable("HTTPS").value_or("") + "\n";
    text += "pid: " + std::to_string(::getpid()) + "\n";
    text += "context: " + std::to_string(AppDomain::CurrentDomainId()) + "\n";
    const auto environment = HostingEnvironment::Current();
    text += "application: " + (environment ? environment->ApplicationID() : std::string()) + "\n";
    for (const auto& [name, value] : context.Request.Headers())
        text += "header: " + name + ": " + value + "\n";
    text += "body:\n";
    response.Write(text);
    context.Request.ReadBody([&](std::span<const uint8_t> piece) { response.Write(piece); });
}

void Status(HttpContext& context)
{
    // "?<code>" fails with that code; "&sent" first sends part of a body,
    // so the failure comes after the head went out.
    const std::string query = context.WorkerRequest.GetQueryString();
    const auto parts = QueryParts(query);
    int code = 500;
    if (!parts.empty())
        code = QelCommon::ConfigText::TryParseInt32(parts.front()).value_or(500);
    if (std::find(parts.begin(), parts.end(), "sent") != parts.end()) {
        context.Response.AddHeader("Content-Type", "text/plain");
        context.Response.Write("partial body\n");
        context.Response.Flush();
    }
    throw HttpException(code, "Status " + std::to_string(code) + " requested by " + query);
}

void Slow(HttpContext& context)
{
    // "?<milliseconds>", at most kMaxSlowMsec.
    const std::string query = context.WorkerRequest.GetQueryString();
    const auto parts = QueryParts(query);
    int msec = parts.empty() ? 1000 : QelCommon::ConfigText::TryParseInt32(parts.front()).value_or(1000);
    msec = std::clamp(msec, 0, kMaxSlowMsec);
    std::this_thread::sleep_for(std::chrono::milliseconds(msec));
    context.Response.AddHeader("Content-Type", "text/plain");
    context.Response.Write("slept " + std::to_string(msec) + "\n");
}

void Unload(HttpContext& context)
{
    HttpRuntime::UnloadAppDomain();
    context.Response.AddHeader("Content-Type", "text/plain");
    context.Response.Write("unloading context " + std::to_string(AppDomain::CurrentDomainId()) + "\n");
}

void Record(HttpContext& context)
{
    // The path is the client's: no control character reaches the log.
    std::string path = context.WorkerRequest.GetFilePath();
    for (char& c : path)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    if (const auto& log = context.Runtime.SystemLog())
        log("* DEBUG: QelAspd context " + std::to_string(AppDomain::CurrentDomainId()) + " recorded " +
            context.WorkerRequest.GetHttpVerbName() + " " + path);
    context.Response.AddHeader("Content-Type", "text/plain");
    context.Response.Write("recorded\n");
}

}  // namespace QelAspd::Hosting::BuiltInHandlers
