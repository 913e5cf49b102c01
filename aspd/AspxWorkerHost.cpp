/*
 * Runs one application context behind the worker host interface. Init only stores the settings;
 * Start turns them into the context's own settings, applies the limits from the environment and
 * begins accepting on a duplicate of the listening descriptor. The lock guards the context
 * pointer, which stays null until Start is nearly done, so before then the calls that stop or
 * unload do nothing and the count is 0.
 */
#include "aspd/AspxWorkerHost.h"

#include "aspd/LogHelper.h"
#include "common/ConfigText.h"
#include "common/Libc.h"

#include <fcntl.h>

#include <stdexcept>

namespace QelAspd {

namespace Text = QelCommon::ConfigText;

std::unique_ptr<IWorkerHost> CreateWorkerHost() { return std::make_unique<AspxWorkerHost>(); }

AspxWorkerHost::~AspxWorkerHost() { StopAccepting(); }

void AspxWorkerHost::Init(const WorkerHostSettings& settings) { _settings = settings; }

AspxCore::IntakeLimits AspxWorkerHost::ParseLimits(std::string_view text)
{
    AspxCore::IntakeLimits limits;
    // With "first=500,next=0,depth=3" only FirstReceiveMsec changes, to 500: next is below 1 and
    // depth is no known key, so the defaults stand.
    for (const auto item : Text::Split(text, ",", true)) {
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string key = Text::ToLower(Text::Trim(item.substr(0, eq)));
        const auto value = Text::TryParseInt32(item.substr(eq + 1));
        if (!value || *value < 1)
            continue;
        if (key == "first")
            limits.FirstReceiveMsec = *value;
        else if (key == "next")
            limits.NextReceiveMsec = *value;
        else if (key == "body")
            limits.Body.FixedMsec = limits.Body.ChunkedMsec = *value;
        else if (key == "inflight")
            limits.MaxInFlight = *value;
    }
    return limits;
}

void AspxWorkerHost::Start()
{
    AspxCore::ApplicationSettings settings;
    settings.ContextId = 1;
    settings.SiteName = _settings.SiteName;
    settings.VirtualPath = _settings.VirtualPath;
    settings.PhysicalPath = _settings.PhysicalPath;
    settings.DefaultPage = _settings.IndexPage;
    settings.HostAtQel = _settings.HostAtQel;
    settings.KeepAlive = _settings.KeepAlive;
    settings.Limits = ParseLimits(QelCommon::Libc::TakeEnv(LimitsVariable).value_or(""));
    settings.SystemLog = [](const std::string& line) { LogHelper::WriteSystemLog(line); };
    auto context = AspxCore::AspNetApplicationHost::Create(std::move(settings));
    context->Configure(_settings.SiteName, nullptr, _settings.IndexPage, _settings.HostAtQel, _settings.KeepAlive);
    // The duplicate takes the lowest free descriptor from 3 up, clear of the standard streams, and
    // closes on exec; closing it leaves the one in the settings open.
    const int fd = ::fcntl(_settings.ListenFd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0)
        throw std::runtime_error("QelAspd.AspxWorkerHost: cannot duplicate the listening socket");
    context->StartAccept(fd);
    // Published only once accepting has begun; an exception above leaves the pointer as it was.
    std::lock_guard lock(_lock);
    _context = std::move(context);
}

void AspxWorkerHost::StopAccepting()
{
    std::lock_guard lock(_lock);
    if (_context)
        _context->StopAccepting();
}

int AspxWorkerHost::InFlight() const
{
    std::lock_guard lock(_lock);
    return _context ? _context->Intake().OpenConnections() : 0;
}

void AspxWorkerHost::Unload()
{
    std::lock_guard lock(_lock);
    if (_context)
        _context->UnLoadAppDomain();
}

}  // namespace QelAspd
