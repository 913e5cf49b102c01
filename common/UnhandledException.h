// The program-wide handler for exceptions that escape a thread entry or a
// pool item. Each program installs one at start; it writes the system log
// and, when the failure is fatal, stops the program in order.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <utility>

namespace QelCommon {

class UnhandledException {
public:
    // handler(error, isTerminating)
    using Handler = std::function<void(std::exception_ptr, bool)>;

    static void SetHandler(Handler handler);
    // Passes an escaped exception to the installed handler (or standard
    // error when none is installed). Never throws.
    static void Report(std::exception_ptr error, bool isTerminating = false) noexcept;
    // A readable text for an exception_ptr: what() of a standard exception.
    static const char* Describe(std::exception_ptr error) noexcept;
    // The short name of the exception's dynamic type ("runtime_error").
    static std::string TypeName(std::exception_ptr error);

    // Makes std::terminate report the current exception as fatal (the
    // handler then asks the program to stop in order). Called on the main
    // thread, which ends the process itself; any other thread that
    // terminates waits at most fatalStopWait for that before aborting.
    static void HookTerminate(std::chrono::milliseconds fatalStopWait);

    // Runs fn, passing anything it throws to Report. Thread entries and
    // pool items run through this.
    template <class F>
    static void Guard(F&& fn) noexcept
    {
        try {
            std::forward<F>(fn)();
        } catch (...) {
            Report(std::current_exception());
        }
    }
};

}  // namespace QelCommon
