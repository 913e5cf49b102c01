// The program entry of QelStated: reads the service configuration's path
// from the environment, replaces an earlier instance recorded in the pid
// file, starts the service the configuration names, records its own pid
// and waits on the main thread for a stop signal or the end of its parent.
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace QelState {

class StateServer {
public:
    static constexpr const char* kConfigVariable = "QEL_STATED_CONFIG";
    static constexpr const char* kPidFileName = "state.pid";
    static constexpr const char* kNotSetText = "QEL_STATED_CONFIG is not set";

    // The exit status: 0 after an orderly stop; 1 when there is nothing to
    // run (no configuration), the start failed, or the service failed.
    static int Main(int argc, char** argv);
    static void Runner();
    static void SignalParser(int sig);
    static void CurrentDomain_UnhandledException(std::exception_ptr error, bool isTerminating);

    // Reads the configuration variable and removes it from the environment;
    // absent when it is unset or empty.
    static std::optional<std::string> TakeConfigPath();
};

}  // namespace QelState
