// What an application context is given to tell the worker that it unloads:
// the callback receives the context's id. It lives as long as whoever holds
// it (the context's statics and the worker's list).
#pragma once

#include "aspd/requests/IAspxApplicationHost.h"

#include <functional>

namespace QelAspd {

class AspEngineBroker final : public AspxCore::IBroker {
public:
    using Callback = std::function<void(int)>;

    explicit AspEngineBroker(Callback onAppUnloaded) : _onAppUnloaded(std::move(onAppUnloaded)) {}

    void ApplicationUnloaded(int domainid) override
    {
        if (_onAppUnloaded)
            _onAppUnloaded(domainid);
    }

private:
    const Callback _onAppUnloaded;
};

}  // namespace QelAspd
