/*
 * Runs one web application inside its context and answers its requests. Create reads the context's
 * paths, and Init builds the runtime, the shared request state, the intake and the acceptor, in
 * that order. Connections go from the acceptor to the intake, whose callback is ProcessRequest: it
 * refuses a request or passes it on to be counted, then answered by a fixed reply or a worker
 * request. Configure belongs before StartAccept, so that the first requests already see the site's
 * settings. An unload may begin at the worker or in the context; one flag makes whichever comes
 * first do the work.
 */
#include "aspd/host/AspNetApplicationHost.h"

#include "aspd/base/BusyLog.h"
#include "aspd/host/CountGuard.h"
#include "aspd/hosting/AppDomain.h"
#include "aspd/requests/AspNetHttpHeaders.h"
#include "aspd/requests/AspNetWorkerRequest.h"
#include "common/ConfigText.h"
#include "common/HttpSyntax.h"
#include "common/Libc.h"
#include "common/QelFaviconIco.h"
#include "common/QelFuncs.h"
#include "common/ThreadPool.h"
#include "common/UnhandledException.h"
#include "net/NetCore.h"

#include <pugixml.hpp>

#include <sys/socket.h>

#include <array>
#include <filesystem>
#include <stdexcept>

namespace QelAspd::AspxCore {

namespace fs = std::filesystem;
namespace Text = QelCommon::ConfigText;

namespace {

constexpr std::array<std::string_view, 6> kWarmUpPages{"default.aspx", "Default.aspx", "index.aspx",
                                                       "Index.aspx",   "default.html", "index.html"};

// Raises the general pool's maximum to at least `wanted` threads.
void RaiseThreadPoolMaximum(size_t wanted)
{
    // SetMaxThreads hands back the maximum it replaces, and that is how the old value is learnt.
    // With 300 set and 164 wanted, the second call puts 300 back.
    const size_t previous = QelCommon::ThreadPool::SetMaxThreads(wanted);
    if (previous > wanted)
        QelCommon::ThreadPool::SetMaxThreads(previous);
}

// Connections the living contexts of this process may serve at once (each
// its own admission limit): the pool has a thread for every one of them,
// so no accepted connection waits for a thread that never comes.
std::atomic<size_t> g_reservedThreads{0};

// The warm-up request: a page of the application run inside the process,
// its output dropped.
class PreheatingRequestWorker final : public Hosting::SimpleWorkerRequest {
public:
    PreheatingRequestWorker(std::string page, std::string* output, std::string vpath, std::string ppath)
        : SimpleWorkerRequest(std::move(page), "", output), _vpath(std::move(vpath)), _ppath(std::move(ppath))
    {
    }
    std::string GetAppPath() override { return _vpath; }
    std::string GetAppPathTranslated() override { return _ppath; }
    void EndOfRequest() override {}
    // Maps a virtual path to a file below the application's root. With _vpath "/shop" and _ppath
    // "/srv/shop/", both "/shop/a.aspx" and "~/a.aspx" give "/srv/shop/a.aspx".
    std::string MapPath(const std::string& path) override
    {
        if (path.empty())
            return "";
        if (path == _vpath || path == _vpath + "/" || path == _vpath + "//")
            return _ppath;
        std::string_view rest = path;
        // For an application at "/" there is no prefix to take off; the loop over slashes below
        // removes the leading one.
        if (_vpath != "/" && rest.starts_with(_vpath))
            rest.remove_prefix(_vpath.size());
        while (!rest.empty() && (rest.front() == '~' || rest.front() == '.' || rest.front() == '\\'))
            rest.remove_prefix(1);
        while (!rest.empty() && rest.front() == '/')
            rest.remove_prefix(1);
        // _ppath ends in '/', as Create sees to, and rest has lost its leading slashes, so exactly
        // one separates them.
        return _ppath + std::string(rest);
    }

private:
    std::string _vpath;
    std::string _ppath;
};

}  // namespace

std::shared_ptr<AspNetApplicationHost> AspNetApplicationHost::Create(HostOptions options)
{
    ApplicationSettings settings;
    settings.Limits = options.Limits;
    settings.NoRoot = options.NoRoot;
    settings.SystemLog = std::move(options.SystemLog);
    auto domain = Hosting::AppDomain::CurrentDomain();
    if (domain) {
        settings.ContextId = domain->Id();
        settings.PhysicalPath = domain->GetDataText(Hosting::DataKeys::AppPath).value_or("");
        // Checked before back() is called, which is undefined on an empty string.
        if (settings.PhysicalPath.empty())
            throw std::invalid_argument("The application context names no application base.");
        // File names are appended directly to this path later, as for favicon.ico and the warm-up
        // pages, so the slash must be there.
        if (settings.PhysicalPath.back() != '/')
            settings.PhysicalPath += '/';
        settings.VirtualPath = domain->GetDataText(Hosting::DataKeys::AppVPath).value_or("/");
        if (settings.VirtualPath.empty())
            settings.VirtualPath.assign(1, '/');
    }
    // Init runs after construction because it calls shared_from_this, which needs a shared_ptr
    // that already owns the host. Without a context it is skipped, and the runtime, intake and
    // acceptor stay null.
    std::shared_ptr<AspNetApplicationHost> host(new AspNetApplicationHost(std::move(settings)));
    if (domain)
        host->Init(std::move(domain));
    return host;
}

AspNetApplicationHost::AspNetApplicationHost(ApplicationSettings settings) : _settings(std::move(settings)) {}

// Stops the acceptor while the members it works with still exist, then gives back this context's
// share of the thread count. That share is 0 if Init never ran.
AspNetApplicationHost::~AspNetApplicationHost()
{
    if (_acceptor)
        _acceptor->Stop();
    g_reservedThreads.fetch_sub(_reservedThreads);
}

// The order matters: the shared state is built on a reference to the runtime, and the acceptor on
// the intake.
void AspNetApplicationHost::Init(std::shared_ptr<Hosting::AppDomain> domain)
{
    _domain = std::move(domain);
    _ext = _domain->Statics<AspNetApplicationHostExt>();
    _ext->Init(shared_from_this(), _settings.SystemLog);

    Hosting::HttpRuntime::Setup setup;
    setup.DomainId = _settings.ContextId;
    setup.AppPath = _settings.PhysicalPath;
    setup.AppVirtualPath = _settings.VirtualPath;
    // The set-up's file: it may lie in the module directory, or not exist.
    setup.ConfigurationFile = _domain->SetupInformation().ConfigurationFile;
    setup.SystemLog = _settings.SystemLog;
    setup.Domain = _domain;
    _runtime = std::make_unique<Hosting::HttpRuntime>(std::move(setup));

    _shared = std::make_unique<WorkerRequestShared>(*_runtime);
    WorkerRequestShared& shared = *_shared;
    shared.KeepAlive = _settings.KeepAlive;
    shared.AppVirtualPath = _settings.VirtualPath;
    shared.AppPhysicalPath = _settings.PhysicalPath;
    shared.ServerSoftware = "Qel/1.0 (" + QelCommon::QelFuncs::OsName() + ")";
    // Gives for example "; charset=utf-8", which is also the result when the encoding is unset or
    // unknown.
    shared.CharsetSuffix = "; charset=" + GetResponseEncodingFromWebConfig().value_or("utf-8");
    const auto& mode = _runtime->Configuration().CustomErrorsMode;
    // Error details are shown only for an explicit "Off", in any case and with blanks around it;
    // an absent mode or another value hides them.
    shared.ShowErrorDetails = mode && Text::EqualsNoCase(Text::Trim(*mode), "Off");
    // Unreadable custom headers don't keep the application from starting; it runs without them.
    try {
        shared.CustomHeaders = GetCustomHeadersFromWebConfig().value_or(std::map<std::string, std::string>{});
    } catch (const std::exception& e) {
        // A file that is not well-formed was reported once, by the runtime.
        if (!_runtime->Configuration().Malformed)
            WriteSysLog(std::string("* Error: QelAspd: custom headers of web.config ignored: ") + e.what());
    }
    shared.BodyTimeouts = _settings.Limits.Timeouts;
    shared.SystemLog = _settings.SystemLog;
    shared.DefaultPages.SetDefaultPage(_settings.DefaultPage);

    _intake = std::make_shared<RequestPreprocessor>(_settings.Limits, _settings.SystemLog);
    // The host owns the intake, so a strong pointer in the callback would form a cycle and the
    // host would never be destroyed. A request that arrives after the host has gone is not
    // processed.
    std::weak_ptr<AspNetApplicationHost> self = weak_from_this();
    _intake->Init([self](std::shared_ptr<RequestData> rdt) {
        if (auto host = self.lock())
            host->ProcessRequest(std::move(rdt));
    });
    // Every connection it takes keeps the host (and so its context) alive.
    _acceptor = std::make_unique<AspNetAcceptor>(_intake, self);
    // With an error code, a failing lookup counts as no file instead of throwing. The answer is
    // kept for the host's life, so a favicon added later is not noticed.
    std::error_code ec;
    _have_favicon = fs::exists(_settings.PhysicalPath + "favicon.ico", ec);
    // A negative limit counts as 0; cast directly to size_t it would become a huge number.
    _reservedThreads = static_cast<size_t>(std::max(_settings.Limits.MaxInFlight, 0));
    // fetch_add returns the total before the addition, so this context's share is added again. For
    // a second context, with limits of 100 each, that is 100 + 100 + 64 = 264 threads.
    RaiseThreadPoolMaximum(g_reservedThreads.fetch_add(_reservedThreads) + _reservedThreads + kThreadHeadroom);
}

// Guards the methods that use _ext, _shared, _runtime or _acceptor without a null check; outside a
// context these are null.
void AspNetApplicationHost::RequireContext() const
{
    if (!_domain)
        throw std::logic_error(std::string(OutsideContextMessage));
}

void AspNetApplicationHost::WriteSysLog(const std::string& line) const
{
    if (_settings.SystemLog)
        _settings.SystemLog(line);
}

void AspNetApplicationHost::Configure(const std::string& siteName, std::shared_ptr<IBroker> broker,
                                      const std::string& defaultPage, bool host_qel, bool keepAlive)
{
    RequireContext();
    // Only the first broker is kept, so a repeated Configure changes the other settings but not
    // who hears of the unload.
    _ext->SetBroker(std::move(broker));
    _settings.HostAtQel = host_qel;
    _settings.SiteName = siteName;
    BusyLog::Worker().SetSite(siteName);
    _settings.DefaultPage = defaultPage;
    _settings.KeepAlive = keepAlive;
    // Init filled the shared state before these values were known, so they must be set there as
    // well as in _settings.
    _shared->DefaultPages.SetDefaultPage(defaultPage);
    _shared->KeepAlive = keepAlive;
}

void AspNetApplicationHost::StartAccept(int fd)
{
    // If this throws, fd has not been touched and still belongs to the caller.
    RequireContext();
    // A context that accepts already keeps its listener; the descriptor it
    // was given is its own all the same, so it is closed here.
    if (!_acceptor->Start(fd))
        QelCommon::Libc::Close(fd);
}

void AspNetApplicationHost::StopAccepting()
{
    if (_acceptor)
        _acceptor->Stop();
}

std::string AspNetApplicationHost::SiteName() const { return _settings.SiteName; }
bool AspNetApplicationHost::HostAtQel() const { return _settings.HostAtQel; }
int64_t AspNetApplicationHost::NowTimeStampMsec() const { return QelNetEngine::NetCore::Now_msecs(); }

void AspNetApplicationHost::Preheating()
{
    RequireContext();
    std::string page = "/";
    std::error_code ec;
    for (const std::string_view name : kWarmUpPages) {
        if (fs::is_regular_file(_settings.PhysicalPath + std::string(name), ec)) {
            page = std::string(name);
            break;
        }
    }
    std::string output;
    PreheatingRequestWorker wr(page, &output, _settings.VirtualPath, _settings.PhysicalPath);
    try {
        // Goes straight to the runtime, past ProcessRequest, so the warm-up is neither held to the
        // admission limit nor counted by CallRequestWorker.
        _runtime->ProcessRequest(wr);
    } catch (...) {
        // A page that fails to warm up fails again for its first visitor,
        // who gets its error page.
    }
}

// Admits a request or refuses it. With a limit of 100, a count of 99 still lets one in and 100
// gets the busy answer. The limit is tested first, so a full context that is also unloading
// answers busy, not 500.
void AspNetApplicationHost::ProcessRequest(std::shared_ptr<RequestData> rdt)
{
    // Read before rdt is moved away. Without a socket it is -1, and no refusal is sent.
    const int fd = rdt->Socket ? rdt->Socket->SocketHandle() : -1;
    if (_ext->AspWorkingCount() < _settings.Limits.MaxInFlight) {
        if (!_ext->IsUnloading()) {
            CallRequestWorker(std::move(rdt));
            return;
        }
        if (fd >= 0)
            SendHttp500(fd);
    } else if (fd >= 0) {
        AspNetAcceptor::SendBusyMsg(fd);
        BusyLog::Worker().Answered(_settings.Limits.MaxInFlight);
    }
    // Reached only by refused requests; an admitted one is completed further down its own path.
    RequestCompleted(rdt, false);
}

void AspNetApplicationHost::CallRequestWorker(std::shared_ptr<RequestData> rdt)
{
    // Lives until the request has been handled, and its destructor also runs when an exception
    // leaves the call.
    const CountGuard inFlight(_ext->InFlight());
    RequestWorkerProcess(std::move(rdt));
}

void AspNetApplicationHost::RequestWorkerProcess(std::shared_ptr<RequestData> rdt)
{
    // A site without a root has nothing to run, so each request ends here with a 404. HEAD has its
    // own version because HTTP allows no body in its answer.
    if (_settings.NoRoot) {
        SendCanned(rdt, rdt->Verb == "HEAD" ? AspNetHttpHeaders::NotFound404Head() : AspNetHttpHeaders::NotFound404());
        return;
    }
    // The built-in icon stands in only when the application has none; otherwise the request goes
    // on to a worker request like any other.
    if (!_have_favicon && rdt->PrimitiveUrlPath == "/favicon.ico") {
        bool written = false;
        try {
            written = rdt->Socket && rdt->Socket->Write(QelCommon::QelFaviconIco::Data());
        } catch (const std::exception&) {
        }
        RequestCompleted(rdt, rdt->CanKeepAlive() && written);
        return;
    }
    // Declared outside the try so that only the constructor is covered by the catch: errors from
    // ProcessRequest below are not turned into canned answers. rdt is copied in, not moved,
    // because the catch still needs it.
    std::optional<AspNetWorkerRequest> wr;
    try {
        wr.emplace(*this, rdt);
    } catch (const BadWorkerRequestError& e) {
        const bool head = rdt->Verb == "HEAD";
        // A status other than 501 and 404 is answered as 400.
        SendCanned(rdt, e.Status == 501   ? AspNetHttpHeaders::NotImplemented501()
                         : e.Status == 404 ? (head ? AspNetHttpHeaders::NotFound404Head() : AspNetHttpHeaders::NotFound404())
                                           : AspNetHttpHeaders::BadRequest400());
        return;
    }
    wr->ProcessRequest();
}

void AspNetApplicationHost::SendCanned(const std::shared_ptr<RequestData>& rdt, std::span<const uint8_t> answer)
{
    // A failed write is swallowed so that the connection is still closed below.
    try {
        if (rdt->Socket)
            rdt->Socket->Write(answer);
    } catch (const std::exception&) {
    }
    RequestCompleted(rdt, false);
}

void AspNetApplicationHost::RequestCompleted(const std::shared_ptr<RequestData>& reqdata, bool)
{
    if (!reqdata)
        return;
    // Every connection carries one request. The record itself goes back
    // to its pool once the last holder (the worker request) lets go.
    if (auto socket = std::exchange(reqdata->Socket, nullptr))
        socket->Close();
}

void AspNetApplicationHost::SendHttp500(int sckFd)
{
    const std::string_view reply = UnloadingReply;
    // Without MSG_NOSIGNAL, a client that has already hung up would raise SIGPIPE, which by
    // default ends the whole process. The result is ignored because ProcessRequest closes the
    // connection next anyway.
    [[maybe_unused]] const ssize_t n = ::send(sckFd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

// The worker's way to unload. It shares its flag with OnHostDomainUnload: once this has run, the
// context's own notice returns at once, and if the context began the unload, this call does
// nothing.
void AspNetApplicationHost::UnLoadAppDomain()
{
    if (_mUnloading.exchange(true))
        return;
    // Comes before the unload request, so that new connections stop arriving first.
    StopAccepting();
    if (_ext)
        _ext->UnLoadAppDomain();
}

void AspNetApplicationHost::OnHostDomainUnload()
{
    if (_mUnloading.exchange(true))
        return;
    StopAccepting();
}

// Gives none for an unset, blank or unknown name; only the unknown one is logged.
std::optional<std::string> AspNetApplicationHost::GetResponseEncodingFromWebConfig() const
{
    const auto& name = _runtime->Configuration().ResponseEncoding;
    if (!name || Text::Trim(*name).empty())
        return std::nullopt;
    auto web = Hosting::WebConfiguration::EncodingWebName(*name);
    if (!web)
        WriteSysLog("* Error: QelAspd: web.config names an unknown response encoding \"" + *name +
                    "\"; UTF-8 is used.");
    return web;
}

// A missing file or an absent or empty section gives none, while a file that does not parse
// throws, which Init catches.
std::optional<std::map<std::string, std::string>> AspNetApplicationHost::GetCustomHeadersFromWebConfig() const
{
    const std::string& file = _runtime->ConfigurationFile();
    std::error_code ec;
    if (file.empty() || !fs::is_regular_file(file, ec))
        return std::nullopt;
    pugi::xml_document doc;
    const auto parsed = doc.load_file(file.c_str());
    if (!parsed)
        throw std::runtime_error(std::string("web.config is not well-formed: ") + parsed.description());
    pugi::xpath_node found = doc.select_node("configuration/system.webServer/httpProtocol/customHeaders");
    // Falls back to the first such section at any depth, for example one inside a location
    // element.
    if (!found)
        found = doc.select_node("//system.webServer/httpProtocol/customHeaders");
    const pugi::xml_node node = found.node();
    if (!node || !node.first_child())
        return std::nullopt;
    std::map<std::string, std::string> headers;
    for (const pugi::xml_node add : node.children("add")) {
        std::string name, value;
        for (const pugi::xml_attribute attribute : add.attributes()) {
            // Attribute names are matched in any case, so Name="X-A" works too.
            const std::string key = Text::ToLower(attribute.name());
            if (key == "name")
                name = attribute.value();
            else if (key == "value")
                value = attribute.value();
            if (!name.empty() && !value.empty())
                break;
        }
        // An entry that lacks either part is passed over without a log line.
        if (name.empty() || value.empty())
            continue;
        if (!QelCommon::HttpSyntax::IsSafeField(name, value)) {
            WriteSysLog("* Error: QelAspd: web.config custom header \"" + name + "\" is not a valid header line; ignored.");
            continue;
        }
        // The framing of a response is its own: one fixed length for every
        // response would cut or stall those of any other length.
        if (Text::EqualsNoCase(name, "Content-Length") || Text::EqualsNoCase(name, "Transfer-Encoding")) {
            WriteSysLog("* Error: QelAspd: web.config custom header \"" + name + "\" frames responses; ignored.");
            continue;
        }
        // When the same name is listed twice, the later entry wins: DENY followed by SAMEORIGIN
        // leaves SAMEORIGIN.
        headers[name] = value;
    }
    return headers;
}

}  // namespace QelAspd::AspxCore
