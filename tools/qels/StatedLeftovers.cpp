/*
 * Removes the pid file and socket file of an ended daemon, each only after a check that it is
 * still that daemon's or that the socket is left behind.
 */
#include "tools/qels/StatedLeftovers.h"

#include "common/UnixSocketProbe.h"
#include "stated/PidFile.h"
#include "stated/RemotingConfiguration.h"
#include "stated/StateServer.h"

#include <unistd.h>

namespace Qels {

void ClearStatedLeftovers(const std::string& root, const std::string& configPath, int pid)
{
    const std::string pidPath = root + QelState::StateServer::kPidFileName;
    // A file naming another pid belongs to a different process and stays.
    if (pid > 0 && QelState::PidFile::ReadPid(pidPath) == pid)
        ::unlink(pidPath.c_str());
    try {
        const auto settings = QelState::RemotingConfiguration::Read(configPath);
        if (!settings.sessionState)
            return;
        const std::string& socket = settings.sessionState->socketPath;
        // Any other probe result keeps the file, since removing a socket in use would cut off new
        // clients.
        if (QelCommon::UnixSocketProbe::Probe(socket) == QelCommon::UnixSocketProbe::State::LeftBehind)
            ::unlink(socket.c_str());
    } catch (const std::exception&) {
        // A file it could not read either: it made no socket.
    }
}

}  // namespace Qels
