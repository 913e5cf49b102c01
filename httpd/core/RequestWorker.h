// The router's entry: every parsed request arrives here.
//
// STAND-IN until the routing pipeline is built: it answers every request
// with a small 404 that keeps the connection open when the request allows
// it, and then continues with RequestContext::ToNext. It does not read a
// request body.
#pragma once

#include "httpd/core/RequestContext.h"

#include <memory>

namespace QelHttpd {

class RequestWorker {
public:
    static void Run(const std::shared_ptr<RequestContext>& context);
};

}  // namespace QelHttpd
