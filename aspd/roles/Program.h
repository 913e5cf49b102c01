// The entry of QelAspd: resolve the start-up settings, then run the
// manager role (no inherited listening descriptor) or the worker role.
#pragma once

#include <exception>
#include <string>

namespace QelAspd {

class Program {
public:
    // Exit status: 0 after an orderly stop, 1 when start-up fails.
    static int Main(int argc, char** argv);
    // The report of a failure that nothing handled. When it ends the
    // process, SIGUSR1 asks the running role to stop in order.
    static void MainDomain_UnhandledException(std::exception_ptr error, bool isTerminating);
    // The report's text.
    static std::string FailureReport(std::exception_ptr error, bool isTerminating, const std::string& siteName);
};

}  // namespace QelAspd
