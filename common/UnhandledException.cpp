#include "common/UnhandledException.h"

#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace QelCommon {

namespace {
std::mutex g_handlerLock;
UnhandledException::Handler g_handler;
}  // namespace

void UnhandledException::SetHandler(Handler handler)
{
    std::lock_guard lock(g_handlerLock);
    g_handler = std::move(handler);
}

const char* UnhandledException::Describe(std::exception_ptr error) noexcept
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown exception";
}

void UnhandledException::Report(std::exception_ptr error, bool isTerminating) noexcept
{
    Handler handler;
    {
        std::lock_guard lock(g_handlerLock);
        handler = g_handler;
    }
    try {
        if (handler) {
            handler(error, isTerminating);
            return;
        }
    } catch (...) {
        // The handler itself failed; fall through to standard error.
    }
    std::fprintf(stderr, "Unhandled exception: %s\n", Describe(error));
}

}  // namespace QelCommon
