/*
 * Carries a context's unload between the context, its host and the worker. The object is one of
 * the context's statics and registers for the unload when built. UnLoadAppDomain asks for the
 * unload; the handler then stops the host and reports the context's id to the broker, once.
 */
#include "aspd/host/AspNetApplicationHostExt.h"

#include "aspd/host/AspNetApplicationHost.h"
#include "aspd/hosting/AppDomain.h"
#include "aspd/hosting/HttpRuntime.h"

namespace QelAspd::AspxCore {

AspNetApplicationHostExt::AspNetApplicationHostExt(Hosting::AppDomain& domain)
    : _domain(domain), _domainRef(domain.weak_from_this()), _domainId(domain.Id())
{
    // The statics live as long as their context, so the handler may hold
    // them by address.
    _unloadToken = _domain.AddDomainUnload([this] { OnHostDomainUnload(); });
}

AspNetApplicationHostExt::~AspNetApplicationHostExt()
{
    // Statics made twice at once: the copy not kept lets go of its handler.
    if (const auto domain = _domainRef.lock(); domain && _unloadToken)
        domain->RemoveDomainUnload(_unloadToken);
}

std::shared_ptr<AspNetApplicationHostExt> AspNetApplicationHostExt::Current()
{
    const auto domain = Hosting::AppDomain::CurrentDomain();
    return domain ? domain->Statics<AspNetApplicationHostExt>() : nullptr;
}


void AspNetApplicationHostExt::Init(const std::shared_ptr<AspNetApplicationHost>& host, const LogSink& log)
{
    std::lock_guard lock(_lock);
    if (!_host.expired() && log)
        log("* Warning: QelAspd: application context " + std::to_string(_domainId) +
            " gets a second host; the new one serves it.");
    _host = host;
}

void AspNetApplicationHostExt::SetBroker(std::shared_ptr<IBroker> broker)
{
    // The first broker stays; later ones are ignored.
    std::lock_guard lock(_lock);
    if (!_broker)
        _broker = std::move(broker);
}

void AspNetApplicationHostExt::UnLoadAppDomain()
{
    // The flag is only read here. Setting it is left to the handler, which would otherwise return
    // early and report nothing.
    if (_unloading.load())
        return;
    _domain.DoCallBack([] { Hosting::HttpRuntime::UnloadAppDomain(); });
}

void AspNetApplicationHostExt::OnHostDomainUnload()
{
    if (_unloading.exchange(true))
        return;
    std::shared_ptr<AspNetApplicationHost> host;
    std::shared_ptr<IBroker> broker;
    int token = 0;
    {
        // Host and broker are copied under the lock and called after it is released, so neither
        // runs while it is held.
        std::lock_guard lock(_lock);
        host = _host.lock();
        broker = _broker;
        token = std::exchange(_unloadToken, 0);
    }
    if (token)
        _domain.RemoveDomainUnload(token);
    // The host stops accepting before the worker is told.
    if (host)
        host->OnHostDomainUnload();
    if (broker)
        broker->ApplicationUnloaded(_domainId);
}

}  // namespace QelAspd::AspxCore
