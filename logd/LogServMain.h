// The program entry of QelLogd: starts the server, then waits on the main
// thread for SIGUSR1, SIGTERM or SIGINT, the end of the receive thread, or
// the disappearance of the parent process, and stops the server.
#pragma once

#include <exception>
#include <string_view>

namespace QelLogServer {

class LogServMain {
public:
    static constexpr int kParentCheckMs = 5000;

    // The exit status: 0 after an ordinary stop, 1 when the start failed or
    // the receive thread ended by itself.
    static int Main();
    static void Runner();
    static void SignalParser(int sig);
    static void CurrentDomainUnhandledException(std::exception_ptr error, bool isTerminating);
    // Writes msg to "sys.log" in the installation root's "logs/" directory.
    static void InternalWriteLog(std::string_view msg);
};

}  // namespace QelLogServer
