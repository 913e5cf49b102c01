// A stand-in route for tests of the intake: every request is answered
// with a 404 whose body is the request's safe path, and the connection goes
// on with the next request.
#pragma once

#include "httpd/connection/HttpdHttpHandles.h"
#include "httpd/connection/RequestContext.h"

#include <memory>
#include <span>
#include <string>

namespace EchoTest {

using namespace QelHttpd;

inline void EchoPathRoute(const std::shared_ptr<RequestContext>& context)
{
    const RequestData& request = *context->Request();
    const std::string body = Httpd::HttpdHttpHandles::ToAscii(request.Path);
    auto answer = std::make_shared<std::string>("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n");
    *answer += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    *answer += context->WillKeepAlive() ? "Keep-Alive: timeout=10\r\n\r\n" : "Connection: close\r\n\r\n";
    *answer += body;
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(answer->data()), answer->size());
    context->Socket()->SendAsync(bytes, 5, [context, answer](bool sent) {
        if (!sent) {
            context->Free();
            context->Socket()->Close();
            return;
        }
        try {
            context->ToNext();
        } catch (...) {
            context->Free();
            context->Socket()->Close();
        }
    });
}

}  // namespace EchoTest
