/*
 * Routes escaped exceptions to one replaceable handler, with standard error as the fallback.
 * Guarded code and the terminate hook both end up in Report, which works on a copy of the handler;
 * the hook then aborts the process.
 */
#include "common/UnhandledException.h"

#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <typeinfo>

namespace QelCommon {

namespace {
std::mutex g_handlerLock;
UnhandledException::Handler g_handler;

std::thread::id g_hookThread;
std::chrono::milliseconds g_fatalStopWait{0};

// The exception is null when terminate was called without one. The hooking thread skips the wait,
// since sleeping would only delay the stop it has to carry out itself.
[[noreturn]] void OnTerminate()
{
    UnhandledException::Report(std::current_exception(), true);
    if (std::this_thread::get_id() != g_hookThread)
        std::this_thread::sleep_for(g_fatalStopWait);
    std::abort();
}

}  // namespace

std::string UnhandledException::TypeName(std::exception_ptr error)
{
    // Rethrowing is the way to reach the object behind the pointer. typeid on the reference yields
    // the dynamic type, and the ABI call, valid only inside a catch block, covers types outside
    // std::exception.
    const std::type_info* type = nullptr;
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        type = &typeid(e);
    } catch (...) {
        type = abi::__cxa_current_exception_type();
    }
    if (!type)
        return "unknown";
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                     std::free);
    std::string name = status == 0 && demangled ? demangled.get() : type->name();
    const auto colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

void UnhandledException::HookTerminate(std::chrono::milliseconds fatalStopWait)
{
    g_hookThread = std::this_thread::get_id();
    g_fatalStopWait = fatalStopWait;
    std::set_terminate(&OnTerminate);
}

void UnhandledException::SetHandler(Handler handler)
{
    std::lock_guard lock(g_handlerLock);
    g_handler = std::move(handler);
}

// The text belongs to the exception object, so the caller must keep its own exception_ptr while
// using the result.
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
        // The lock covers only the copy, so a handler may itself call SetHandler or Report without
        // deadlock.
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
